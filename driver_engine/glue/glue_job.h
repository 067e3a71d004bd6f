// Gluing a container behind a front file (a picture, a document): the front file, "0"
// characters up to the next multiple of 4096, the container, and in the glued file's last
// 10240 bytes the glue trailer with the container's start, where both engines look for it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "driver_engine/io/container_detection.h"
#include "driver_engine/io/host_file.h"
#include "driver_engine/io/output_file.h"
#include "driver_engine/operation/progress.h"

namespace vesp::driver {

inline constexpr int32_t kStatusFrontMissing = 6000;
inline constexpr int32_t kStatusBackMissing = 6001;
inline constexpr int32_t kStatusTargetFailed = 6002;
inline constexpr int32_t kStatusFrontUnreadable = 6003;
inline constexpr int32_t kStatusBackUnreadable = 6004;
inline constexpr int32_t kStatusBackNotContainer = 6005;

// The "0" bytes that put a container behind a front file of frontSize bytes on a multiple
// of 4096.
uint64_t GluePadding(uint64_t frontSize);

// One per TWLGlueFiles call.
class GlueJob {
 public:
  explicit GlueJob(const ProgressSink& progress, FileTransfer& io = FileTransfer::Direct());

  // 0, or 2, 90, 100, 2002, 6000 to 6005 or the driver link's status.
  int32_t GlueContainer(const char* frontFile, const char* backFile, const char* target);

 private:
  // Appends the whole of from (expected bytes long) to the target, one counted chunk per
  // read; readFailure when it cannot be read or does not have the length it had.
  int32_t AppendFile(const HostFile& from, uint64_t expected, int32_t readFailure);
  bool Append(const uint8_t* data, size_t length);
  int32_t WriteTrailer(uint64_t containerStart);

  ProgressSink progress_;
  FileTransfer& io_;
  DriverQuery query_;
  std::vector<uint8_t> buffer_;
  HostFile front_;
  HostFile back_;
  std::unique_ptr<OutputFile> target_;
  uint64_t end_ = 0;
  uint64_t totalChunks_ = 0;
  uint64_t count_ = 0;
};

}  // namespace vesp::driver
