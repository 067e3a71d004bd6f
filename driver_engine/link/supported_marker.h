// The process-wide marker of a supported system, which every operation that talks to the
// driver looks at first: 12 when the system passed the version test at load time, else -1.
#pragma once

#include <cstdint>

namespace vesp::driver {

inline constexpr int32_t kMarkerSupported = 12;

// Written once by the library's load function.
int32_t SupportedMarker();
void SetSupportedMarker(int32_t marker);

}  // namespace vesp::driver
