// Stand-in for GetTickCount and the performance counter: a clock that never goes back.
#pragma once

#include <cstdint>

namespace vesp::platform {

// Milliseconds since an arbitrary start, wrapping at 2^32 as the tick count did.
uint32_t TickCount32();
// Nanoseconds since an arbitrary start.
uint64_t MonotonicNanoseconds();

}  // namespace vesp::platform
