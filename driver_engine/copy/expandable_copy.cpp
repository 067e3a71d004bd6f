#include "driver_engine/copy/expandable_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "driver_engine/include/TWLEngineStatus.h"
#include "driver_engine/io/output_file.h"
#include "driver_engine/io/safe_open.h"
#include "driver_engine/system/file_system_kind.h"

namespace vesp::driver {
namespace {

constexpr size_t kChunkBytes = 65536;
// Of the source's mode only its read-only state is carried over: the copy is the caller's
// alone wherever it lands, whoever could read the source where it lay.
mode_t CopyModeOf(mode_t sourceMode) { return (sourceMode & S_IWUSR) != 0 ? 0600 : 0400; }

bool SupportsSparseFiles(const char* path) { return DriveSupportsSparseFiles(path) == 0; }

}  // namespace

bool ForEachDataRange(int fd, uint64_t size,
                      const std::function<bool(uint64_t offset, uint64_t length)>& visit) {
  if (size > static_cast<uint64_t>(INT64_MAX)) return false;
  uint64_t position = 0;
  // Each turn moves past one range, so the loop ends within the file's size.
  while (position < size) {
    const off_t data = lseek(fd, static_cast<off_t>(position), SEEK_DATA);
    if (data < 0) return errno == ENXIO;  // nothing but a hole up to the end
    if (static_cast<uint64_t>(data) >= size) return true;
    const off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole <= data) return false;
    const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(hole), size);
    if (!visit(static_cast<uint64_t>(data), end - static_cast<uint64_t>(data))) return true;
    position = end;
  }
  return true;
}

bool HasHole(int fd, uint64_t size) {
  if (size == 0 || size > static_cast<uint64_t>(INT64_MAX)) return false;
  const off_t hole = lseek(fd, 0, SEEK_HOLE);
  return hole >= 0 && static_cast<uint64_t>(hole) < size;
}

ExpandableCopier::ExpandableCopier(const ProgressSink& progress, FileTransfer& io)
    : progress_(progress), io_(io), buffer_(kChunkBytes) {}

int32_t ExpandableCopier::CopyProgressStep(uint64_t total) { return ProgressStepFor(total); }

int32_t ExpandableCopier::CopyExpandableContainer(const char* source, const char* target) {
  // The source is opened once, before it is checked, and the check, its size and every
  // byte copied are of that open file, never of another one put at its name meanwhile.
  // Shared lock: while it is held none of our writers (creation, a mount) changes the
  // source, as no other process may write it during a copy.
  source_ = OpenSourceFile(source, true);
  query_.expected = IdentityOfFd(source_.fd());
  uint64_t offset = 0;
  int32_t version = 0;
  if (int32_t status = DetectContainerType(query_, source, offset, version); status != 0) {
    return status;
  }
  if (version != 6) return kStatusNotVersion6;
  const bool sparseCapable = SupportsSparseFiles(source) && SupportsSparseFiles(target);

  struct stat sourceInfo {};
  if (!source_.IsOpen() || fstat(source_.fd(), &sourceInfo) != 0) return TWL_STATUS_REQUEST_FAILED;
  const uint64_t size = static_cast<uint64_t>(sourceInfo.st_size);
  // Space reserved but never written reads as a hole too; an expandable file is one that
  // has fewer blocks than bytes.
  const bool sparse = sparseCapable && static_cast<uint64_t>(sourceInfo.st_blocks) * 512 < size &&
                      HasHole(source_.fd(), size);

  // A file another user put at the target's name is refused as one that cannot be made,
  // and left as it was; the copy takes the name only once it is complete.
  if (OutputFile::Open(target, {IdentityOfFd(source_.fd())}, OutputRules{}, target_).status !=
      TargetOpen::kOpened) {
    return TWL_STATUS_REQUEST_FAILED;
  }
  if (!sparse) return kStatusNotExpandable;
  // Holes need no flag here: a range never written stays one.

  total_ = 0;
  if (!ForEachDataRange(source_.fd(), size, [&](uint64_t, uint64_t length) {
        total_ += length;
        return true;
      })) {
    return TWL_STATUS_REQUEST_FAILED;
  }
  progressStep_ = CopyProgressStep(total_);
  counter_ = 0;
  copied_ = 0;
  ReportCopyProgress();

  int32_t status = TWL_STATUS_OK;
  if (!ForEachDataRange(source_.fd(), size, [&](uint64_t rangeOffset, uint64_t length) {
        status = CopyByteRange(rangeOffset, length);
        return status == TWL_STATUS_OK;
      })) {
    return TWL_STATUS_REQUEST_FAILED;
  }
  if (status != TWL_STATUS_OK) return status;
  return FinishTarget(sourceInfo);
}

int32_t ExpandableCopier::FinishTarget(const struct stat& sourceInfo) {
  const int fd = target_->fd();
  if (ftruncate(fd, sourceInfo.st_size) != 0) return TWL_STATUS_REQUEST_FAILED;
  source_.Close();
  const struct timespec times[2] = {sourceInfo.st_atim, sourceInfo.st_mtim};
  if (futimens(fd, times) != 0) return TWL_STATUS_REQUEST_FAILED;
  if (fchmod(fd, CopyModeOf(sourceInfo.st_mode)) != 0) return TWL_STATUS_REQUEST_FAILED;
  // A copy is done only once it is on the disk.
  if (!io_.Sync(fd)) return TWL_STATUS_REQUEST_FAILED;
  return target_->Commit() ? TWL_STATUS_OK : TWL_STATUS_REQUEST_FAILED;
}

int32_t ExpandableCopier::CopyByteRange(uint64_t offset, uint64_t length) {
  while (length > 0) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, kChunkBytes));
    const ssize_t read = io_.Read(source_.fd(), buffer_.data(), chunk, offset);
    // A range that ends early means the source changed under the copy.
    if (read != static_cast<ssize_t>(chunk)) return TWL_STATUS_REQUEST_FAILED;
    if (!io_.Write(target_->fd(), buffer_.data(), chunk, offset)) return TWL_STATUS_REQUEST_FAILED;
    copied_ += chunk;
    offset += chunk;
    length -= chunk;
    if (ReportCopyProgress() != 0) return TWL_STATUS_CANCELLED;
  }
  return TWL_STATUS_OK;
}

int32_t ExpandableCopier::ReportCopyProgress() {
  if (progress_.callback == nullptr) return 0;
  if (copied_ == 0) {
    progress_.Report(0, TWL_PROGRESS_START);
    return 0;
  }
  if (total_ == 0) {
    progress_.Report(100, TWL_PROGRESS_PERCENT);
    return 0;
  }
  if (counter_ == progressStep_) {
    counter_ = 0;
    return progress_.CancelledAt(copied_, total_) ? TWL_STATUS_CANCELLED : 0;
  }
  ++counter_;
  return 0;
}

}  // namespace vesp::driver
