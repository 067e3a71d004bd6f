/*
 * Reads CLOCK_MONOTONIC as nanoseconds; the 32-bit tick divides by a million and truncates,
 * wrapping after 2^32 milliseconds.
 */
#include "platform/monotonic.h"

#include <ctime>

namespace vesp::platform {

uint64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

uint32_t TickCount32() { return static_cast<uint32_t>(MonotonicNanoseconds() / 1000000ull); }

}  // namespace vesp::platform
