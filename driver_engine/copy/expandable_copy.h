// Copying an expandable (sparse) version-6 container so that the copy is sparse too: only
// the ranges the source holds data in are read and written, the rest stays a hole; size,
// access and modification times and permission bits follow the source.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "driver_engine/io/container_detection.h"
#include "driver_engine/io/host_file.h"
#include "driver_engine/io/output_file.h"
#include "driver_engine/operation/progress.h"

namespace vesp::driver {

inline constexpr int32_t kStatusNotExpandable = 8100;
inline constexpr int32_t kStatusNotVersion6 = 2003;

// Calls visit(offset, length) for each range of the first size bytes of fd that holds
// data, in order, until visit answers false. False when the ranges cannot be asked for.
bool ForEachDataRange(int fd, uint64_t size,
                      const std::function<bool(uint64_t offset, uint64_t length)>& visit);
// True when the first size bytes of fd hold a hole (a range the file system keeps no data
// for), which is what makes a file expandable here.
bool HasHole(int fd, uint64_t size);

// One per export call.
class ExpandableCopier {
 public:
  explicit ExpandableCopier(const ProgressSink& progress,
                            FileTransfer& io = FileTransfer::Direct());

  // 0, or 1, 100, 2003, 8100 or the status of the container detection.
  int32_t CopyExpandableContainer(const char* source, const char* target);

  // The first of 1, 2, 4 ... 64 chunks between two percentages for which the total divided
  // by it is at most 65535.
  static int32_t CopyProgressStep(uint64_t total);

 private:
  int32_t CopyByteRange(uint64_t offset, uint64_t length);
  // 0 to go on, 100 when the callback asked to stop.
  int32_t ReportCopyProgress();
  int32_t FinishTarget(const struct stat& sourceInfo);

  ProgressSink progress_;
  FileTransfer& io_;
  DriverQuery query_;
  std::vector<uint8_t> buffer_;
  HostFile source_;
  std::unique_ptr<OutputFile> target_;
  uint64_t total_ = 0;
  uint64_t copied_ = 0;
  int32_t progressStep_ = 1;
  int32_t counter_ = 0;
};

}  // namespace vesp::driver
