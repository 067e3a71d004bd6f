#include "driver_engine/driver/pinned_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/whole_io.h"

namespace vesp::driver {
namespace {

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);

OpenOutcome OpenServable(const std::string& hostPath, int access, bool followLinks, HostFile& out) {
  OpenRules rules;
  rules.access = access;
  rules.kinds = platform::kAcceptRegularFile | platform::kAcceptBlockDevice;
  rules.followLinks = followLinks;
  return OpenFileSafely(hostPath.c_str(), rules, out);
}

bool CannotWrite(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY;
}

// The link at the path, when it is one the caller owns; a link someone else made could lead
// a write anywhere the caller may write.
std::optional<FileIdentity> OwnLinkAt(const std::string& hostPath) {
  struct stat link {};
  if (lstat(hostPath.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) || link.st_uid != geteuid()) {
    return std::nullopt;
  }
  return FileIdentity{link.st_dev, link.st_ino};
}

}  // namespace

bool PinnedHostFiles::StillNamed(const Pinned& pinned, const std::string& hostPath) {
  struct stat now {};
  const int looked =
      pinned.throughLink ? stat(hostPath.c_str(), &now) : lstat(hostPath.c_str(), &now);
  return looked == 0 && FileIdentity{now.st_dev, now.st_ino} == pinned.identity;
}

bool PinnedHostFiles::StillOwnLink(const Pinned& pinned, const std::string& hostPath) {
  return pinned.ownLink && OwnLinkAt(hostPath) == pinned.ownLink;
}

PinnedHostFiles::Pinned* PinnedHostFiles::Pin(const std::string& hostPath) {
  if (auto it = pinned_.find(hostPath); it != pinned_.end()) {
    return StillNamed(it->second, hostPath) ? &it->second : nullptr;
  }
  if (pinned_.size() >= kMaxFiles) return nullptr;
  Pinned pinned;
  OpenOutcome opened = OpenServable(hostPath, O_RDWR, false, pinned.file);
  pinned.writable = opened.status == TargetOpen::kOpened;
  if (!pinned.writable && CannotWrite(opened.error)) {
    opened = OpenServable(hostPath, O_RDONLY, false, pinned.file);
  }
  if (opened.status != TargetOpen::kOpened && opened.error == ELOOP) {
    // The link is followed once, now; later requests reach the file found now or fail. A
    // file behind a link of the caller's own is written as any other, one behind a link
    // of someone else's is only read. The link is looked at before and after the open, so
    // that the file opened is the one that link led to.
    pinned.throughLink = true;
    const std::optional<FileIdentity> before = OwnLinkAt(hostPath);
    opened = OpenServable(hostPath, before ? O_RDWR : O_RDONLY, true, pinned.file);
    pinned.writable = before && opened.status == TargetOpen::kOpened;
    if (before && !pinned.writable && CannotWrite(opened.error)) {
      opened = OpenServable(hostPath, O_RDONLY, true, pinned.file);
    }
    if (pinned.writable && OwnLinkAt(hostPath) == before) pinned.ownLink = before;
  }
  if (opened.status != TargetOpen::kOpened) return nullptr;
  pinned.identity = FileIdentity{opened.info.st_dev, opened.info.st_ino};
  return &pinned_.emplace(hostPath, std::move(pinned)).first->second;
}

std::optional<uint32_t> PinnedHostFiles::Read(const std::string& hostPath, uint64_t offset,
                                              uint8_t* buffer, uint32_t length) {
  if (offset > kMaxOffset - length) return std::nullopt;
  Pinned* pinned = Pin(hostPath);
  if (pinned == nullptr) return std::nullopt;
  const ssize_t done = platform::ReadUpToAt(pinned->file.fd(), offset, buffer, length);
  if (done < 0) return std::nullopt;
  return static_cast<uint32_t>(done);
}

std::optional<uint32_t> PinnedHostFiles::Write(const std::string& hostPath, uint64_t offset,
                                               const uint8_t* data, uint32_t length) {
  if (offset > kMaxOffset - length) return std::nullopt;
  Pinned* pinned = Pin(hostPath);
  if (pinned == nullptr || !pinned->writable) return std::nullopt;
  if (pinned->throughLink && !StillOwnLink(*pinned, hostPath)) return std::nullopt;
  const int fd = pinned->file.fd();
  // What was written is on the disk before the write is reported.
  if (!platform::WriteFullyAt(fd, offset, data, length) || fdatasync(fd) != 0) {
    return std::nullopt;
  }
  return length;
}

std::optional<FileIdentity> PinnedHostFiles::Identity(const std::string& hostPath) {
  Pinned* pinned = Pin(hostPath);
  if (pinned == nullptr) return std::nullopt;
  return pinned->identity;
}

}  // namespace vesp::driver
