// Progress reports of a creation: the caller's callback and its six pass-through values.
#pragma once

#include <cstdint>

#include "driver_engine/include/TWLEngine.h"

namespace vesp::creation {

// (value, kind, six values passed through unchanged) -> above 0 asks to stop.
using ProgressCallback = VolumeProgressCallback;

inline constexpr int32_t kProgressKindPercent = 2;

struct ProgressSink {
    ProgressCallback callback = nullptr;
    uint32_t passThrough[6] = {};

    // The callback's answer, 0 when there is none.
    int32_t Report(int32_t value, int32_t kind) const {
        if (callback == nullptr) return 0;
        return callback(value, kind, passThrough[0], passThrough[1], passThrough[2],
                        passThrough[3], passThrough[4], passThrough[5]);
    }
};

// Percentage of done out of total, rounded up in single precision, never above 100.
int32_t PercentOf(uint64_t done, uint64_t total);

}  // namespace vesp::creation
