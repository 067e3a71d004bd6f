/*
 * Holds the supported-system marker in one atomic, starting at -1; stores release it and loads
 * acquire it.
 */
#include "driver_engine/link/supported_marker.h"

#include <atomic>

namespace vesp::driver {
namespace {
std::atomic<int32_t> supportedMarker{-1};
}  // namespace

int32_t SupportedMarker() { return supportedMarker.load(std::memory_order_acquire); }

void SetSupportedMarker(int32_t marker) {
  supportedMarker.store(marker, std::memory_order_release);
}

}  // namespace vesp::driver
