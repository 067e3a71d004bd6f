// Container detection export.
#include <memory>
#include <new>

#include "driver_engine/engine/export_guard.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/io/container_detection.h"

using vesp::driver::RunGuarded;

extern "C" {

int32_t TWLTryFindVolumeOffset(const char* path, uint64_t* offset, int32_t* version) {
  // Both a failed allocation and any other exception answer TWL_STATUS_NO_MEMORY.
  return RunGuarded<int32_t>(TWL_STATUS_NO_MEMORY, TWL_STATUS_NO_MEMORY, [&]() -> int32_t {
    if (offset == nullptr || version == nullptr) return TWL_STATUS_MISSING_ARGUMENT;
    // The nothrow form yields null instead of throwing, so the check below answers the same status
    // without an exception.
    std::unique_ptr<vesp::driver::DriverQuery> query(new (std::nothrow)
                                                         vesp::driver::DriverQuery());
    if (!query) return TWL_STATUS_NO_MEMORY;
    uint64_t found = 0;
    int32_t foundVersion = 0;
    int32_t status = vesp::driver::DetectContainerType(*query, path, found, foundVersion);
    *offset = found;
    *version = foundVersion;
    return status;
  });
}

}  // extern "C"
