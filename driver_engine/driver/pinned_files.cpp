#include "driver_engine/driver/pinned_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/path_walk.h"
#include "platform/whole_io.h"

namespace vesp::driver {
namespace {

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);

OpenOutcome OpenServable(const platform::WalkedPath& walked, int access, HostFile& out) {
  OpenRules rules;
  rules.access = access;
  rules.kinds = platform::kAcceptRegularFile | platform::kAcceptBlockDevice;
  rules.followLinks = true;
  return OpenWalked(walked, rules, out);
}

bool CannotWrite(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY;
}

}  // namespace

bool PinnedHostFiles::Adopt(const std::string& hostPath, platform::UniqueFd file) {
  struct stat info {};
  if (!file.ok() || fstat(file.get(), &info) != 0) return false;
  // Only what the driver would serve itself: a regular file or a block device, open for
  // reading (a write-only descriptor cannot give the header back).
  const int access = fcntl(file.get(), F_GETFL);
  if (access < 0 || (access & O_ACCMODE) == O_WRONLY) return false;
  if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) return false;
  const FileIdentity identity{info.st_dev, info.st_ino};
  if (auto it = pinned_.find(hostPath); it != pinned_.end()) {
    // The connection named the path before: it stands for that file alone.
    return it->second.identity == identity;
  }
  if (pinned_.size() >= kMaxFiles) return false;
  Pinned pinned;
  pinned.file = HostFile(file.Release());
  pinned.identity = identity;
  pinned.writable = (access & O_ACCMODE) == O_RDWR;
  pinned.adopted = true;
  pinned_.emplace(hostPath, std::move(pinned));
  return true;
}

PinnedHostFiles::Pinned* PinnedHostFiles::Pin(const std::string& hostPath, bool forWrite) {
  if (auto it = pinned_.find(hostPath); it != pinned_.end() && it->second.adopted) {
    if (forWrite && !it->second.writable) return nullptr;
    return &it->second;
  }
  platform::WalkedPath walked;
  // A path through /proc would name the driver's own descriptors, not the caller's.
  if (!platform::WalkPath(hostPath, true, walked, platform::ProcLinks::kRefuse)) return nullptr;
  if (auto it = pinned_.find(hostPath); it != pinned_.end()) {
    struct stat now {};
    if (fstatat(walked.folder.get(), walked.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        FileIdentity{now.st_dev, now.st_ino} != it->second.identity) {
      return nullptr;
    }
    if (forWrite && (!it->second.writable || !walked.linksTrusted)) return nullptr;
    return &it->second;
  }
  if (pinned_.size() >= kMaxFiles) return nullptr;
  // A file behind a link of someone else's is opened for reading only (the write open
  // fails with EACCES), as is one the caller may not write.
  Pinned pinned;
  OpenOutcome opened = OpenServable(walked, O_RDWR, pinned.file);
  pinned.writable = opened.status == TargetOpen::kOpened;
  if (!pinned.writable && CannotWrite(opened.error)) {
    opened = OpenServable(walked, O_RDONLY, pinned.file);
  }
  if (opened.status != TargetOpen::kOpened) return nullptr;
  pinned.identity = FileIdentity{opened.info.st_dev, opened.info.st_ino};
  Pinned& kept = pinned_.emplace(hostPath, std::move(pinned)).first->second;
  if (forWrite && !kept.writable) return nullptr;
  return &kept;
}

std::optional<uint32_t> PinnedHostFiles::Read(const std::string& hostPath, uint64_t offset,
                                              uint8_t* buffer, uint32_t length) {
  if (offset > kMaxOffset - length) return std::nullopt;
  Pinned* pinned = Pin(hostPath, false);
  if (pinned == nullptr) return std::nullopt;
  const ssize_t done = platform::ReadUpToAt(pinned->file.fd(), offset, buffer, length);
  if (done < 0) return std::nullopt;
  return static_cast<uint32_t>(done);
}

std::optional<uint32_t> PinnedHostFiles::Write(const std::string& hostPath, uint64_t offset,
                                               const uint8_t* data, uint32_t length) {
  if (offset > kMaxOffset - length) return std::nullopt;
  Pinned* pinned = Pin(hostPath, true);
  if (pinned == nullptr) return std::nullopt;
  const int fd = pinned->file.fd();
  // What was written is on the disk before the write is reported.
  if (!platform::WriteFullyAt(fd, offset, data, length) || fdatasync(fd) != 0) {
    return std::nullopt;
  }
  return length;
}

std::optional<FileIdentity> PinnedHostFiles::Identity(const std::string& hostPath) {
  Pinned* pinned = Pin(hostPath, false);
  if (pinned == nullptr) return std::nullopt;
  return pinned->identity;
}

}  // namespace vesp::driver
