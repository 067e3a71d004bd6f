// Operating-system version tests. This system always counts as "XP or later", so every
// test passes; they stay functions so that the callers read as the engine's rules do.
#pragma once

#include <cstdint>

namespace vesp::driver {

inline constexpr int32_t kMarkerSupported = 12;

bool IsWindowsVersionAtLeast(uint32_t major, uint32_t minor, uint32_t servicePackMajor);
bool IsWindowsXPOrLater();

// The process-wide marker: 12 when the system passed the version test at load time, else
// -1. Written once by the library's load function.
int32_t SupportedMarker();
void SetSupportedMarker(int32_t marker);

}  // namespace vesp::driver
