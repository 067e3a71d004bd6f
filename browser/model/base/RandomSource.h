// Random(n) from the system's random source (getrandom), as the on-screen keyboard uses it.
#pragma once

#include <cstdint>
#include <functional>

namespace vesp::browser {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // 0 .. n-1, without bias; 0 for n == 0.
  virtual uint32_t Random(uint32_t n) = 0;
};

// getrandom(2); should it ever fail, a fallback still gives varied values (the layout is a
// hindrance to key loggers, not a key).
class SystemRandom final : public RandomSource {
 public:
  uint32_t Random(uint32_t n) override;
};

RandomSource& DefaultRandom();

}  // namespace vesp::browser
