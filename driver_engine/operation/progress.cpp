/*
 * Maps done/total to a percentage capped at 100, and picks a power-of-two report step that keeps
 * total/step within 65535.
 */
#include "driver_engine/operation/progress.h"

#include <cmath>

namespace vesp::driver {

int32_t PercentOf(uint64_t done, uint64_t total) {
  if (total == 0) return 100;
  const float quotient = static_cast<float>(done) / static_cast<float>(total) * 100.0f;
  const float rounded = std::ceil(quotient);
  return rounded >= 100.0f ? 100 : static_cast<int32_t>(rounded);
}

int32_t ProgressStepFor(uint64_t total) {
  // Total 200000: steps 1 and 2 leave 200000 and 100000, step 4 leaves 50000, so 4.
  for (int32_t step = 1; step <= 64; step *= 2) {
    if (total / static_cast<uint64_t>(step) <= 65535) return step;
  }
  return 64;
}

}  // namespace vesp::driver
