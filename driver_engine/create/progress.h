// Progress reports of a creation, through the engine's one progress sink.
#pragma once

#include <cstdint>

#include "driver_engine/operation/progress.h"

namespace vesp::creation {

using driver::PercentOf;
using driver::ProgressCallback;
using driver::ProgressSink;

inline constexpr int32_t kProgressKindPercent = TWL_PROGRESS_PERCENT;

}  // namespace vesp::creation
