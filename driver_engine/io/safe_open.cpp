#include "driver_engine/io/safe_open.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/path_walk.h"

namespace vesp::driver {
namespace {

void ClearNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

OpenOutcome Failed(int error) {
  OpenOutcome outcome;
  outcome.error = error;
  return outcome;
}

OpenOutcome WithStatus(TargetOpen status) {
  OpenOutcome outcome;
  outcome.status = status;
  return outcome;
}

constexpr int kOpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A block device claimed with O_EXCL, which fails with EBUSY while it is mounted or held by
// another; the kind is checked again on the descriptor, in case the name changed between.
OpenOutcome OpenDeviceExclusively(const platform::WalkedPath& walked, const OpenRules& rules,
                                  const struct stat& seen, HostFile& out) {
  HostFile file(openat(walked.folder.get(), walked.name.c_str(),
                       rules.access | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!file.IsOpen()) {
    return errno == EBUSY ? WithStatus(TargetOpen::kBusy) : Failed(errno);
  }
  OpenOutcome outcome;
  if (fstat(file.fd(), &outcome.info) != 0) return Failed(errno);
  if (!S_ISBLK(outcome.info.st_mode) || outcome.info.st_rdev != seen.st_rdev) {
    return Failed(EINVAL);
  }
  outcome.status = TargetOpen::kOpened;
  out = std::move(file);
  return outcome;
}

// What every open ends with: the files the operation reads are refused, the lock taken,
// the file emptied when asked.
OpenOutcome Finish(HostFile file, OpenOutcome outcome, const OpenRules& rules, HostFile& out) {
  const FileIdentity identity{outcome.info.st_dev, outcome.info.st_ino};
  for (const std::optional<FileIdentity>& other : rules.keep) {
    if (other && *other == identity) return WithStatus(TargetOpen::kSameFile);
  }
  if (rules.lock != OpenLock::kNone && S_ISREG(outcome.info.st_mode) &&
      !LockWholeFile(file.fd(), rules.lock == OpenLock::kExclusive,
                     (rules.access & O_ACCMODE) != O_RDONLY)) {
    return WithStatus(TargetOpen::kBusy);
  }
  ClearNonBlocking(file.fd());
  if (rules.truncate && ftruncate(file.fd(), 0) != 0) return Failed(errno);
  outcome.status = TargetOpen::kOpened;
  out = std::move(file);
  return outcome;
}

// A file another user left at the name is not ours to reuse: that user could read what is
// written into it. A second name (a hard link another user made) or a write bit for others
// would let someone else read or change what goes into the file.
bool OwnershipRefused(const OpenRules& rules, const struct stat& info) {
  if (rules.ownedOnly && info.st_uid != geteuid()) return true;
  return rules.privateOnly && (!S_ISREG(info.st_mode) || info.st_nlink != 1 ||
                               (info.st_mode & (S_IWGRP | S_IWOTH)) != 0);
}

// The object a link of the proc file system led to (a descriptor's file): it exists, so
// nothing is made; it is opened through its own descriptor, never by a name.
OpenOutcome OpenReached(int reached, const OpenRules& rules, HostFile& out) {
  OpenOutcome outcome;
  struct stat seen {};
  if (fstat(reached, &seen) != 0) return Failed(errno);
  if (rules.exclusiveDevice && (rules.kinds & platform::kAcceptBlockDevice) != 0 &&
      S_ISBLK(seen.st_mode)) {
    const std::string self = "/proc/self/fd/" + std::to_string(reached);
    HostFile device(open(self.c_str(), rules.access | O_EXCL | O_NOCTTY | O_CLOEXEC));
    if (!device.IsOpen()) return errno == EBUSY ? WithStatus(TargetOpen::kBusy) : Failed(errno);
    if (fstat(device.fd(), &outcome.info) != 0) return Failed(errno);
    if (!S_ISBLK(outcome.info.st_mode) || outcome.info.st_rdev != seen.st_rdev) {
      return Failed(EINVAL);
    }
    outcome.status = TargetOpen::kOpened;
    out = std::move(device);
    return outcome;
  }
  HostFile file(platform::OpenCheckedHandle(reached, rules.access | kOpenFlags, rules.kinds,
                                            &outcome.info));
  if (!file.IsOpen()) return Failed(errno);
  if (rules.exclusiveDevice && S_ISBLK(outcome.info.st_mode)) return Failed(EINVAL);
  if (OwnershipRefused(rules, outcome.info)) return WithStatus(TargetOpen::kNotOwned);
  return Finish(std::move(file), outcome, rules, out);
}

}  // namespace

bool LockWholeFile(int fd, bool exclusive, bool writable) {
  if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) return false;
  struct flock whole {};
  whole.l_type = exclusive && writable ? F_WRLCK : F_RDLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &whole) != 0) {
    flock(fd, LOCK_UN);
    return false;
  }
  return true;
}

std::optional<FileIdentity> IdentityOfFd(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

std::optional<FileIdentity> IdentityOfPath(const char* path) {
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

OpenOutcome OpenFileSafely(const char* path, const OpenRules& rules, HostFile& out) {
  if (path == nullptr || path[0] == '\0') return Failed(ENOENT);
  platform::WalkedPath walked;
  if (!platform::WalkPath(path, rules.followLinks, walked)) return Failed(errno);
  return OpenWalked(walked, rules, out);
}

OpenOutcome OpenWalked(const platform::WalkedPath& walked, const OpenRules& rules, HostFile& out) {
  // Somebody else's link on the way could lead a write anywhere the caller may write; as
  // the kernel's protected links refuse one, so is this.
  if ((rules.access & O_ACCMODE) != O_RDONLY && !walked.linksTrusted) return Failed(EACCES);
  const int folder = walked.folder.get();
  const char* name = walked.name.c_str();
  OpenOutcome outcome;
  HostFile file;
  if (walked.reached.ok()) return OpenReached(walked.reached.get(), rules, out);
  if (rules.create) {
    // O_EXCL also refuses a link at the name, dangling or not, so nothing is ever made
    // where a link points.
    file = HostFile(
        openat(folder, name, rules.access | O_CREAT | O_EXCL | O_NOFOLLOW | kOpenFlags, 0600));
    if (!file.IsOpen() && errno != EEXIST) return Failed(errno);
    outcome.created = file.IsOpen();
  }
  if (outcome.created) {
    if (fstat(file.fd(), &outcome.info) != 0) return Failed(errno);
  } else {
    const bool devicesAllowed = (rules.kinds & platform::kAcceptBlockDevice) != 0;
    if (rules.exclusiveDevice && devicesAllowed) {
      struct stat seen {};
      if (fstatat(folder, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) return Failed(errno);
      if (S_ISBLK(seen.st_mode)) return OpenDeviceExclusively(walked, rules, seen, out);
    }
    file = HostFile(platform::OpenCheckedFileAt(folder, walked.name, rules.access | kOpenFlags,
                                                rules.kinds, &outcome.info));
    if (!file.IsOpen()) return Failed(errno);
    // A device that took the place of the file looked at is not opened as a plain file.
    if (rules.exclusiveDevice && S_ISBLK(outcome.info.st_mode)) return Failed(EINVAL);
    if (OwnershipRefused(rules, outcome.info)) return WithStatus(TargetOpen::kNotOwned);
  }
  return Finish(std::move(file), outcome, rules, out);
}

OpenOutcome OpenPartitionFile(const char* hostPath, bool forWriting, HostFile& out) {
  OpenRules rules;
  rules.access = forWriting ? O_WRONLY : O_RDONLY;
  rules.kinds = platform::kAcceptRegularFile | platform::kAcceptBlockDevice;
  rules.followLinks = true;
  rules.exclusiveDevice = true;
  // An exclusive flock needs no write access, so a reader keeps every writer out too.
  rules.lock = OpenLock::kExclusive;
  OpenOutcome outcome;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) usleep(50 * 1000);
    outcome = OpenFileSafely(hostPath, rules, out);
    if (outcome.status != TargetOpen::kBusy) return outcome;
  }
  return outcome;
}

TargetOpen OpenPartitionHost(const char* hostPath, bool forWriting, HostFile& out) {
  if (hostPath == nullptr || hostPath[0] != '/') return TargetOpen::kFailed;
  return OpenPartitionFile(hostPath, forWriting, out).status;
}

HostFile OpenSourceFile(const char* path, bool shareRead) {
  OpenRules rules;
  rules.followLinks = true;
  if (shareRead) rules.lock = OpenLock::kShared;
  HostFile file;
  OpenFileSafely(path, rules, file);
  return file;
}

}  // namespace vesp::driver
