#include "driver_engine/system/system_version.h"

#include <atomic>

namespace vesp::driver {
namespace {
std::atomic<int32_t> supportedMarker{-1};
}  // namespace

bool IsWindowsVersionAtLeast(uint32_t, uint32_t, uint32_t) { return true; }

bool IsWindowsXPOrLater() { return IsWindowsVersionAtLeast(5, 1, 0); }

int32_t SupportedMarker() { return supportedMarker.load(std::memory_order_acquire); }

void SetSupportedMarker(int32_t marker) {
  supportedMarker.store(marker, std::memory_order_release);
}

}  // namespace vesp::driver
