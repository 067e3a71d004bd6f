/*
 * Checks that two readings of the monotonic clock taken around a 5 ms sleep differ by at least
 * 5,000,000 nanoseconds.
 */
#include "platform/monotonic.h"

#include <gtest/gtest.h>

#include <thread>

TEST(Monotonic, NeverGoesBackAndAdvancesWithSleep) {
  const uint64_t before = vesp::platform::MonotonicNanoseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const uint64_t after = vesp::platform::MonotonicNanoseconds();
  EXPECT_GE(after - before, 5'000'000u);
}
