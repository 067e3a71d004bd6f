#include "driver_engine/create/file_target.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "driver_engine/create/sector_batch.h"
#include "driver_engine/io/driver_paths.h"
#include "driver_engine/io/safe_open.h"
#include "platform/whole_io.h"

namespace vesp::creation {
namespace {

int32_t StatusForErrno(int error) {
  return error == EACCES || error == EPERM ? kStatusAccessDenied : TWL_STATUS_REQUEST_FAILED;
}

// Opens an existing regular file for writing (see io/safe_open.h), locked against every
// other user of it. kLockHeld when another holds it locked.
constexpr int32_t kLockHeld = -1;

int32_t StatusOf(const driver::OpenOutcome& outcome) {
  switch (outcome.status) {
    case driver::TargetOpen::kOpened:
      return TWL_STATUS_OK;
    case driver::TargetOpen::kBusy:
      return kLockHeld;
    case driver::TargetOpen::kNotOwned:
      return kStatusAccessDenied;
    default:
      return StatusForErrno(outcome.error);
  }
}

driver::OpenRules WriterRules(bool followLinks, bool ownedOnly) {
  driver::OpenRules rules;
  rules.access = O_WRONLY;
  rules.followLinks = followLinks;
  rules.ownedOnly = ownedOnly;
  rules.lock = driver::OpenLock::kExclusive;
  return rules;
}

int32_t OpenLockedRegularFile(const std::string& path, bool followLinks, bool ownedOnly,
                              int& fdOut) {
  driver::HostFile file;
  const driver::OpenRules rules = WriterRules(followLinks, ownedOnly);
  const int32_t s = StatusOf(driver::OpenFileSafely(path.c_str(), rules, file));
  if (s == TWL_STATUS_OK) fdOut = file.release();
  return s;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Space that can be reserved is reserved, so that a full disk shows now and not in a later
// write; file systems without reservation get a plain size.
bool SizeFile(int fd, uint64_t sizeBytes, bool sparse) {
  if (ftruncate(fd, 0) != 0) return false;
  if (!sparse) {
    if (fallocate(fd, 0, 0, static_cast<off_t>(sizeBytes)) == 0) return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
      const int error = errno;
      (void)ftruncate(fd, 0);  // give back what a failed reservation took
      errno = error;
      return false;
    }
  }
  return ftruncate(fd, static_cast<off_t>(sizeBytes)) == 0;
}

}  // namespace

int32_t OpenExistingInPlace(const std::string& path, bool ownedOnly, int& fd) {
  const int32_t s = OpenLockedRegularFile(path, false, ownedOnly, fd);
  return s == kLockHeld ? TWL_STATUS_REQUEST_FAILED : s;
}

FileTarget::~FileTarget() {
  if (!replacement_ && fd_ >= 0) close(fd_);
}

int32_t FileTarget::CreateContainer(const std::string& path, uint64_t sizeBytes, bool sparse,
                                    std::unique_ptr<FileTarget>& out) {
  if (sparse && SparseFilesSupported(path) != 0) return 8100;
  if (path.empty()) return TWL_STATUS_REQUEST_FAILED;
  // A free name is taken at once; nobody knew it a moment ago, and the locks keep it so.
  // A file there already must be one of ours that nobody holds locked.
  driver::OutputRules rules;
  rules.privateOnly = false;
  rules.atFreeName = true;
  std::unique_ptr<driver::OutputFile> replacement;
  if (int32_t s = StatusOf(driver::OutputFile::Open(path.c_str(), {}, rules, replacement));
      s != TWL_STATUS_OK) {
    return s == kLockHeld ? TWL_STATUS_REQUEST_FAILED : s;
  }
  const int fd = replacement->fd();
  std::unique_ptr<FileTarget> target(new FileTarget(std::move(replacement)));
  if (!SizeFile(fd, sizeBytes, sparse)) return StatusForErrno(errno);
  out = std::move(target);
  return TWL_STATUS_OK;
}

int32_t FileTarget::OpenExisting(const std::string& path, std::unique_ptr<FileTarget>& out) {
  int fd = -1;
  if (int32_t s = OpenLockedRegularFile(path, true, false, fd); s != TWL_STATUS_OK) {
    return s == kLockHeld ? TWL_STATUS_REQUEST_FAILED : s;
  }
  out.reset(new FileTarget(fd));
  return TWL_STATUS_OK;
}

int32_t FileTarget::OpenPartition(const std::string& hostPath, std::unique_ptr<FileTarget>& out) {
  driver::HostFile file;
  const int32_t s = StatusOf(driver::OpenPartitionFile(hostPath.c_str(), true, file));
  if (s == kLockHeld) return kStatusPartitionInUse;
  if (s != TWL_STATUS_OK) return s;
  out.reset(new FileTarget(file.release()));
  return TWL_STATUS_OK;
}

bool FileTarget::Seek(uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  position_ = offset;
  return true;
}

bool FileTarget::Write(const uint8_t* data, size_t bytes) {
  if (!platform::WriteFullyAt(fd_, position_, data, bytes)) return false;
  position_ += bytes;
  return true;
}

bool FileTarget::Commit() { return !replacement_ || replacement_->Commit(); }

bool FileTarget::Flush() {
  while (fsync(fd_) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

int32_t SparseFilesSupported(const std::string& path) {
  // A partition name has no drive of its own to ask.
  if (driver::HasDevicePrefix(path.c_str())) return 93;
  struct statfs fs {};
  if (statfs(FolderOf(path).c_str(), &fs) != 0) return TWL_STATUS_REQUEST_FAILED;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case MSDOS_SUPER_MAGIC:
    case 0x2011BAB0:  // exFAT
      return -99;
    default:
      return TWL_STATUS_OK;
  }
}

}  // namespace vesp::creation
