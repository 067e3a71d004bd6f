/*
 * Gives unbiased values in 0..n-1 from getrandom. When getrandom fails four times in a row, a
 * time-seeded Mersenne Twister takes over. DefaultRandom hands out one shared SystemRandom.
 */
#include "browser/model/base/RandomSource.h"

#include <sys/random.h>

#include <chrono>
#include <random>

namespace vesp::browser {
namespace {

uint32_t Draw32() {
  uint32_t value = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  }
  static std::mt19937 fallback(
      static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return static_cast<uint32_t>(fallback());
}

}  // namespace

uint32_t SystemRandom::Random(uint32_t n) {
  if (n == 0) return 0;
  // For n = 10, UINT32_MAX % 10 is 5, so limit is 4294967290; every value below it maps to each
  // digit equally often.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % n);  // reject the uneven tail
  for (int i = 0; i < 64; ++i) {
    const uint32_t v = Draw32();
    if (v < limit) return v % n;
  }
  // After 64 rejections a slightly biased value is accepted rather than looping on.
  return Draw32() % n;
}

RandomSource& DefaultRandom() {
  static SystemRandom random;
  return random;
}

}  // namespace vesp::browser
