// The exports of gluing and header backup.
#include "driver_engine/engine/export_guard.h"
#include "driver_engine/glue/glue_job.h"
#include "driver_engine/glue/header_backup.h"
#include "driver_engine/include/TWLEngine.h"

using vesp::driver::RunGuarded;

extern "C" {

// One GlueJob per call, fed a progress sink built from the callback and its six pass values; the
// job's status comes back unchanged, so a null path gives 90 and a missing driver gives the link's
// status.
int32_t TWLGlueFiles(const char* frontFile, const char* backFile, const char* target,
                     VolumeProgressCallback callback, TWL_PASS6) {
  return RunGuarded<int32_t>(
      vesp::driver::kStatusTargetFailed, TWL_STATUS_NO_MEMORY, [&]() -> int32_t {
        const vesp::driver::ProgressSink progress =
            vesp::driver::SinkOf(callback, pass1, pass2, pass3, pass4, pass5, pass6);
        vesp::driver::GlueJob job(progress);
        return job.GlueContainer(frontFile, backFile, target);
      });
}

int32_t TWLBackupKey(const char* containerPath, const char* backupPath) {
  return RunGuarded<int32_t>(vesp::driver::kStatusBackupNotWritten, TWL_STATUS_NO_MEMORY, [&] {
    return vesp::driver::BackupContainerHeader(containerPath, backupPath);
  });
}

// force is only passed on: above 0, a container whose header is no longer detected still gets the
// backup written at offset 0.
int32_t TWLRestoreKey(const char* containerPath, const char* backupPath, int32_t force) {
  return RunGuarded<int32_t>(vesp::driver::kStatusHeaderNotWritten, TWL_STATUS_NO_MEMORY, [&] {
    return vesp::driver::RestoreContainerHeader(containerPath, backupPath, force);
  });
}

}  // extern "C"
