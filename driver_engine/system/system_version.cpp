/*
 * Every version test answers true, whatever numbers it is given.
 */
#include "driver_engine/system/system_version.h"

namespace vesp::driver {

bool IsWindowsVersionAtLeast(uint32_t, uint32_t, uint32_t) { return true; }

bool IsWindowsXPOrLater() { return IsWindowsVersionAtLeast(5, 1, 0); }

}  // namespace vesp::driver
