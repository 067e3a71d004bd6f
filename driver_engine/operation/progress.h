// The progress reports every long operation of the engine makes (creation, copies, gluing,
// partition images): the caller's callback with its six pass-through values, the length
// announced at the start, percentages that never pass 100, and the caller's answer as the
// request to stop.
#pragma once

#include <cstdint>

#include "driver_engine/include/TWLEngine.h"

namespace vesp::driver {

// (value, kind, six values passed through unchanged) -> above 0 asks to stop.
using ProgressCallback = VolumeProgressCallback;

// Percentage of done out of total, rounded up in single precision, never above 100.
int32_t PercentOf(uint64_t done, uint64_t total);

// How many steps go between two reports: the first of 1, 2, 4 ... 64 that brings
// total / step to 65535 or less; 64 when none does.
int32_t ProgressStepFor(uint64_t total);

struct ProgressSink {
  ProgressCallback callback = nullptr;
  uint32_t passThrough[6] = {};

  // The callback's answer, 0 when there is none.
  int32_t Report(int32_t value, int32_t kind) const {
    if (callback == nullptr) return 0;
    return callback(value, kind, passThrough[0], passThrough[1], passThrough[2], passThrough[3],
                    passThrough[4], passThrough[5]);
  }
  // Announces how many steps the operation will take (at most INT32_MAX); the answer to a
  // start is not a request to stop.
  void Start(uint64_t steps) const {
    (void)Report(static_cast<int32_t>(steps < INT32_MAX ? steps : INT32_MAX), TWL_PROGRESS_START);
  }
  // Reports done out of total steps; true when the caller asks to stop.
  bool CancelledAt(uint64_t done, uint64_t total) const {
    return Report(PercentOf(done, total), TWL_PROGRESS_PERCENT) > 0;
  }
};

// The sink of an export's callback and its six pass-through values.
inline ProgressSink SinkOf(ProgressCallback callback, uint32_t pass1, uint32_t pass2,
                           uint32_t pass3, uint32_t pass4, uint32_t pass5, uint32_t pass6) {
  return ProgressSink{callback, {pass1, pass2, pass3, pass4, pass5, pass6}};
}

}  // namespace vesp::driver
