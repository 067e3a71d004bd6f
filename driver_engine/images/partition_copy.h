// Moving a container between a file and a whole partition, byte for byte: a partition is
// a "\Device" name that the device map resolves to an image file or a block device. The
// partition is held as its only user for the copy (a block device opened exclusively, so
// not while it is mounted or claimed; an image file locked), reached through the temporary
// TWLformat alias, which is removed again on every way out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver_engine/io/container_detection.h"
#include "driver_engine/io/host_file.h"
#include "driver_engine/io/output_file.h"
#include "driver_engine/operation/progress.h"

namespace vesp::driver {

inline constexpr int32_t kStatusPartitionBusy = 147;
inline constexpr int32_t kStatusImageFileFailed = 6020;
inline constexpr int32_t kStatusPartitionUnopened = 6021;
inline constexpr int32_t kStatusAliasUndefined = 6022;
inline constexpr int32_t kStatusNoPartition = 6023;
inline constexpr int32_t kStatusFileTooLarge = 6030;

// One per export call; the destructor releases the partition and removes the alias.
class PartitionCopyJob {
 public:
  explicit PartitionCopyJob(const ProgressSink& progress,
                            FileTransfer& io = FileTransfer::Direct());
  ~PartitionCopyJob();
  PartitionCopyJob(const PartitionCopyJob&) = delete;
  PartitionCopyJob& operator=(const PartitionCopyJob&) = delete;

  // 0, or 1, 6, 51, 90, 93, 100, 147, 6020 to 6023, 6030 or the driver link's status.
  int32_t CopyFileToPartition(const char* file, const char* partition);
  // 0, or 1, 51, 90, 93, 100, 147, 6020 to 6023 or the driver link's status. The file
  // receives the whole partition.
  int32_t CopyPartitionToFile(const char* partition, const char* file);

 private:
  int32_t SetUp(const char* file, const char* partition);
  // Opens the partition behind the alias, which must still have the size measured.
  int32_t AccessPartition(const char* partition, bool forWriting, uint64_t measured);
  // One chunk done: 0 to go on, 100 when the callback asked to stop.
  int32_t CountChunk();

  ProgressSink progress_;
  FileTransfer& io_;
  DriverQuery query_;
  std::vector<uint8_t> buffer_;
  std::string aliasName_;
  std::string openName_;
  bool aliasDefined_ = false;
  HostFile partition_;
  HostFile file_;                      // the file copied to a partition
  std::unique_ptr<OutputFile> image_;  // the file a partition is copied to
  uint64_t totalChunks_ = 0;
  uint64_t count_ = 0;
};

}  // namespace vesp::driver
