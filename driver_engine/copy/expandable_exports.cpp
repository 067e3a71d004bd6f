// The exports of expandable copies: each runs one ExpandableCopier, or the drive test.
#include "driver_engine/copy/expandable_copy.h"
#include "driver_engine/engine/export_guard.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/system/file_system_kind.h"

using vesp::driver::RunGuarded;

extern "C" {

// Null paths are answered with TWL_STATUS_MISSING_ARGUMENT inside the guard, before any sink or
// copier is built. Otherwise the six pass values travel in the sink, so every progress callback
// gets them back unchanged.
int32_t TWLCopyExpandableVespVolume(const char* source, const char* target,
                                    VolumeProgressCallback callback, TWL_PASS6) {
  return RunGuarded<int32_t>(TWL_STATUS_REQUEST_FAILED, TWL_STATUS_NO_MEMORY, [&]() -> int32_t {
    if (source == nullptr || target == nullptr) return TWL_STATUS_MISSING_ARGUMENT;
    const vesp::driver::ProgressSink progress =
        vesp::driver::SinkOf(callback, pass1, pass2, pass3, pass4, pass5, pass6);
    vesp::driver::ExpandableCopier copier(progress);
    return copier.CopyExpandableContainer(source, target);
  });
}

// The path, null included, goes straight to DriveSupportsSparseFiles, and its status is returned
// as it is. The library test expects 0 for a local folder, 93 for a share path and 90 for null.
int32_t TWLDoesDriveSupportExpandable(const char* path) {
  return RunGuarded<int32_t>(TWL_STATUS_REQUEST_FAILED, TWL_STATUS_NO_MEMORY,
                             [&] { return vesp::driver::DriveSupportsSparseFiles(path); });
}

}  // extern "C"
