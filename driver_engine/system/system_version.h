// Operating-system version tests. This system always counts as "XP or later", so every
// test passes; they stay functions so that the callers read as the engine's rules do.
#pragma once

#include <cstdint>

namespace vesp::driver {

bool IsWindowsVersionAtLeast(uint32_t major, uint32_t minor, uint32_t servicePackMajor);
bool IsWindowsXPOrLater();

}  // namespace vesp::driver
