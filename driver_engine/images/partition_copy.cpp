/*
 * Copies a file onto a device-map partition, or a partition into a new file, in 64 KiB chunks at
 * matching offsets, and counts each chunk into the progress sink. Both copies share the same
 * front: SetUp checks the names, the driver link is opened, the partition must be present and is
 * measured, and progress starts. Only then does AccessPartition define the alias and open the host
 * behind it. The job keeps the alias, the open handles and the chunk counters between these steps,
 * and the destructor undoes whatever was reached, whichever way the copy returns.
 */
#include "driver_engine/images/partition_copy.h"

#include <algorithm>
#include <climits>

#include "driver_engine/include/TWLEngineStatus.h"
#include "driver_engine/io/driver_io.h"
#include "driver_engine/io/driver_paths.h"
#include "driver_engine/io/output_file.h"
#include "driver_engine/io/safe_open.h"
#include "driver_engine/system/system_queries.h"

namespace vesp::driver {
namespace {

constexpr int32_t kStatusNotFound = 6;
constexpr int32_t kStatusBadSize = 51;
constexpr int32_t kStatusMissingArgument = 90;
constexpr int32_t kStatusDeviceFile = 93;
// The size of every read and the unit of progress: 2 MiB makes 32 chunks, 1 MiB makes 16.
constexpr size_t kChunkBytes = 65536;

}  // namespace

PartitionCopyJob::PartitionCopyJob(const ProgressSink& progress, FileTransfer& io)
    : progress_(progress), io_(io), buffer_(kChunkBytes) {}

// The partition is closed before the alias it was reached through is removed. aliasDefined_ is set
// only after DefineFormatAlias succeeds, so an alias that was never made is never removed.
PartitionCopyJob::~PartitionCopyJob() {
  partition_.Close();
  if (aliasDefined_) RemoveFormatAlias(aliasName_);
  file_.Close();
}

// Null names give 90 first. The partition is checked before the file, so swapped arguments give
// 6023, not 93; 93 comes only when both names are device names.
int32_t PartitionCopyJob::SetUp(const char* file, const char* partition) {
  if (file == nullptr || partition == nullptr) return kStatusMissingArgument;
  if (!HasDevicePrefix(partition)) return kStatusNoPartition;
  if (HasDevicePrefix(file)) return kStatusDeviceFile;
  return TWL_STATUS_OK;
}

int32_t PartitionCopyJob::AccessPartition(const char* partition, bool forWriting,
                                          uint64_t measured) {
  if (DefineFormatAlias(partition, aliasName_, openName_) != 0) return kStatusAliasUndefined;
  aliasDefined_ = true;
  const std::string host = HostPathOfDevice(openName_);
  switch (OpenPartitionHost(host.c_str(), forWriting, partition_)) {
    case TargetOpen::kOpened:
      // The partition opened is the one the driver measured: another file or device put
      // behind the name since then is not copied to or from instead.
      if (SizeOfOpen(partition_.fd()) != measured) {
        // SizeOfOpen answers an optional, and an empty one also differs from measured, so a host
        // whose size cannot be read is refused as well.
        partition_.Close();
        return kStatusPartitionUnopened;
      }
      return TWL_STATUS_OK;
    case TargetOpen::kBusy:
      return kStatusPartitionBusy;
    default:
      return kStatusPartitionUnopened;
  }
}

// count_ rises before the check, so the first report is chunk 1. The final short or empty read is
// counted too, so an exact 2 MiB copy makes 33 counts against the 32 announced.
int32_t PartitionCopyJob::CountChunk() {
  ++count_;
  return progress_.CancelledAt(count_, totalChunks_) ? TWL_STATUS_CANCELLED : TWL_STATUS_OK;
}

int32_t PartitionCopyJob::CopyFileToPartition(const char* file, const char* partition) {
  if (int32_t s = SetUp(file, partition); s != TWL_STATUS_OK) return s;
  if (!OpenDriverDevice(query_.link)) return query_.link.status();
  if (!IsDevicePathPresent(partition, query_.link)) return kStatusNoPartition;
  if (!FileExists(file)) return kStatusNotFound;
  // The file is opened once, here: its size is measured and its bytes are copied from this
  // open file, never from another one put at its name meanwhile. One that does not open
  // fails in its turn.
  file_ = OpenSourceFile(file, true);
  const uint64_t partitionSize = GetDeviceSize(query_, partition);
  if (static_cast<int64_t>(partitionSize) <= 0) return kStatusBadSize;
  // When the file did not open, its size is taken by path so the size checks still run. The open
  // failure is then answered as 6020 once the partition has opened.
  const uint64_t fileSize =
      file_.IsOpen() ? SizeOfOpen(file_.fd()).value_or(0) : GetFileSize64(file);
  if (static_cast<int64_t>(fileSize) <= 0) return kStatusBadSize;
  if (fileSize > partitionSize) return kStatusFileTooLarge;
  // Whole chunks only: 1 MiB plus 100 bytes announces 16, while the loop counts 17.
  totalChunks_ = fileSize / kChunkBytes;
  progress_.Start(totalChunks_);

  if (int32_t s = AccessPartition(partition, true, partitionSize); s != TWL_STATUS_OK) return s;
  if (!file_.IsOpen()) return kStatusImageFileFailed;
  uint64_t done = 0;
  for (;;) {
    // Reads and writes both use offset done, so byte i of the file lands at byte i of the
    // partition.
    const ssize_t read = io_.Read(file_.fd(), buffer_.data(), kChunkBytes, done);
    if (read < 0) return TWL_STATUS_REQUEST_FAILED;
    const auto bytes = static_cast<uint64_t>(read);
    // The file was measured against the partition; one that grew since must not run
    // past the partition's end.
    if (done + bytes > partitionSize) return kStatusFileTooLarge;
    if (bytes > 0 && !io_.Write(partition_.fd(), buffer_.data(), bytes, done)) {
      return TWL_STATUS_REQUEST_FAILED;
    }
    done += bytes;
    if (int32_t s = CountChunk(); s != TWL_STATUS_OK) return s;
    // A read shorter than a chunk ends the copy. A file that is an exact multiple of 64 KiB ends
    // with one empty read.
    if (bytes < kChunkBytes) break;
  }
  // Close is part of the result, so a failed close is reported. When Sync fails, && skips Close
  // here and the destructor closes the handle.
  return io_.Sync(partition_.fd()) && partition_.Close() ? TWL_STATUS_OK
                                                         : TWL_STATUS_REQUEST_FAILED;
}

int32_t PartitionCopyJob::CopyPartitionToFile(const char* partition, const char* file) {
  if (int32_t s = SetUp(file, partition); s != TWL_STATUS_OK) return s;
  if (!OpenDriverDevice(query_.link)) return query_.link.status();
  if (!IsDevicePathPresent(partition, query_.link)) return kStatusNoPartition;
  const uint64_t partitionSize = GetDeviceSize(query_, partition);
  if (static_cast<int64_t>(partitionSize) <= 0) return kStatusBadSize;
  totalChunks_ = partitionSize / kChunkBytes;
  progress_.Start(totalChunks_);

  if (int32_t s = AccessPartition(partition, false, partitionSize); s != TWL_STATUS_OK) return s;
  // The output is opened only after the partition, and it is handed the open partition's identity.
  // In the tests, the partition's own image under its name, through a symbolic or hard link, or a
  // directory is refused with 6020.
  if (OutputFile::Open(file, {IdentityOfFd(partition_.fd())}, OutputRules{}, image_).status !=
      TargetOpen::kOpened) {
    return kStatusImageFileFailed;
  }
  uint64_t done = 0;
  for (;;) {
    const ssize_t read = io_.Read(partition_.fd(), buffer_.data(), kChunkBytes, done);
    if (read < 0) return TWL_STATUS_REQUEST_FAILED;
    const auto bytes = static_cast<uint64_t>(read);
    if (bytes > 0 && !io_.Write(image_->fd(), buffer_.data(), bytes, done))
      return TWL_STATUS_REQUEST_FAILED;
    done += bytes;
    if (int32_t s = CountChunk(); s != TWL_STATUS_OK) return s;
    if (bytes < kChunkBytes) break;
  }
  // Commit comes only after a successful sync. In the tests, a cancelled or failed copy leaves
  // nothing at the target path.
  return io_.Sync(image_->fd()) && image_->Commit() ? TWL_STATUS_OK : TWL_STATUS_REQUEST_FAILED;
}

}  // namespace vesp::driver
