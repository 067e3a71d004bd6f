// The exports of file and partition images: each runs one PartitionCopyJob.
#include "driver_engine/engine/export_guard.h"
#include "driver_engine/images/partition_copy.h"
#include "driver_engine/include/TWLEngine.h"

using vesp::driver::RunGuarded;

extern "C" {

// Each call builds its own PartitionCopyJob inside the lambda, so the job's destructor closes the
// partition and removes the alias before RunGuarded returns. RunGuarded also receives
// TWL_STATUS_REQUEST_FAILED and TWL_STATUS_NO_MEMORY.
int32_t TWLFileToPartition(const char* file, const char* partition, VolumeProgressCallback callback,
                           TWL_PASS6) {
  return RunGuarded<int32_t>(TWL_STATUS_REQUEST_FAILED, TWL_STATUS_NO_MEMORY, [&] {
    // SinkOf binds the six pass values to the callback. A null callback is accepted, as the tests
    // call it that way.
    const vesp::driver::ProgressSink progress =
        vesp::driver::SinkOf(callback, pass1, pass2, pass3, pass4, pass5, pass6);
    vesp::driver::PartitionCopyJob job(progress);
    return job.CopyFileToPartition(file, partition);
  });
}

int32_t TWLPartitionToFile(const char* partition, const char* file, VolumeProgressCallback callback,
                           TWL_PASS6) {
  return RunGuarded<int32_t>(TWL_STATUS_REQUEST_FAILED, TWL_STATUS_NO_MEMORY, [&] {
    const vesp::driver::ProgressSink progress =
        vesp::driver::SinkOf(callback, pass1, pass2, pass3, pass4, pass5, pass6);
    vesp::driver::PartitionCopyJob job(progress);
    // Here the partition comes first, as in CopyPartitionToFile, while SetUp itself takes the file
    // first.
    return job.CopyPartitionToFile(partition, file);
  });
}

}  // extern "C"
