#include "platform/checked_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/path_walk.h"

namespace vesp::platform {
namespace {

bool KindAccepted(const struct stat& info, unsigned kinds) {
  if (S_ISREG(info.st_mode)) return (kinds & kAcceptRegularFile) != 0;
  if (S_ISBLK(info.st_mode)) return (kinds & kAcceptBlockDevice) != 0;
  return false;
}

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev &&
         (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

void CloseKeepingErrno(int fd) {
  const int error = errno;
  close(fd);
  errno = error;
}

// Examines the inode behind handle (an O_PATH descriptor, closed here) and opens it for
// real when its kind is accepted; reopen opens the name again where /proc is missing.
template <typename Reopen>
int OpenExamined(int handle, int flags, unsigned kinds, struct stat* info, Reopen reopen) {
  if (handle < 0) return -1;
  struct stat seen {};
  if (fstat(handle, &seen) != 0) {
    CloseKeepingErrno(handle);
    return -1;
  }
  if (S_ISLNK(seen.st_mode)) {  // O_PATH|O_NOFOLLOW hands back the link itself
    close(handle);
    errno = ELOOP;
    return -1;
  }
  if (!KindAccepted(seen, kinds)) {
    close(handle);
    errno = EINVAL;
    return -1;
  }
  // Reopening through the descriptor reaches the inode just examined, whatever the name
  // leads to by now; the magic link must be followed, so O_NOFOLLOW goes.
  const int reopenFlags = (flags & ~O_NOFOLLOW) | O_CLOEXEC;
  const std::string self = "/proc/self/fd/" + std::to_string(handle);
  int fd = open(self.c_str(), reopenFlags);
  if (fd < 0 && errno == ENOENT) {
    // No /proc here: open the name again and keep it only if it is still the same inode.
    fd = reopen(reopenFlags);
  }
  if (fd < 0) {
    CloseKeepingErrno(handle);
    return -1;
  }
  close(handle);
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || !SameInode(seen, opened)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  if (info != nullptr) *info = opened;
  return fd;
}

bool FlagsAllowed(int flags) {
  if ((flags & (O_CREAT | O_EXCL)) == 0) return true;
  errno = EINVAL;
  return false;
}

}  // namespace

int OpenCheckedFile(const std::string& path, int flags, unsigned kinds, bool followLinks,
                    struct stat* info) {
  if (!FlagsAllowed(flags)) return -1;
  if (path.empty()) {
    errno = EINVAL;
    return -1;
  }
  const int nofollow = followLinks ? 0 : O_NOFOLLOW;
  return OpenExamined(open(path.c_str(), O_PATH | O_CLOEXEC | nofollow), flags, kinds, info,
                      [&](int reopenFlags) { return open(path.c_str(), reopenFlags | nofollow); });
}

int OpenCheckedFileAt(int folder, const std::string& name, int flags, unsigned kinds,
                      struct stat* info) {
  if (!FlagsAllowed(flags)) return -1;
  if (name.empty() || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  return OpenExamined(
      openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), flags, kinds, info,
      [&](int reopenFlags) { return openat(folder, name.c_str(), reopenFlags | O_NOFOLLOW); });
}

int OpenCheckedHandle(int handle, int flags, unsigned kinds, struct stat* info) {
  if (!FlagsAllowed(flags)) return -1;
  // Without /proc the inode has no name to reopen it by.
  return OpenExamined(fcntl(handle, F_DUPFD_CLOEXEC, 0), flags, kinds, info, [](int) {
    errno = ENOENT;
    return -1;
  });
}

int OpenContainerFile(const std::string& path, bool writable, struct stat* info) {
  constexpr unsigned kContainerKinds = kAcceptRegularFile | kAcceptBlockDevice;
  // Non-blocking so that nothing that takes the place of the file looked at can hang the
  // open; cleared below, as reads and writes of a container are whole transfers.
  const int flags = (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY;
  int fd = -1;
  if (!writable) {
    fd = OpenCheckedFile(path, flags, kContainerKinds, true, info);
  } else {
    WalkedPath walked;
    if (!WalkPath(path, true, walked)) return -1;
    if (!walked.linksTrusted) {
      errno = EACCES;
      return -1;
    }
    // A link of the proc file system leads to the object itself (a descriptor's file).
    fd = walked.reached.ok()
             ? OpenCheckedHandle(walked.reached.get(), flags, kContainerKinds, info)
             : OpenCheckedFileAt(walked.folder.get(), walked.name, flags, kContainerKinds, info);
  }
  if (fd < 0) return -1;
  const int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    CloseKeepingErrno(fd);
    return -1;
  }
  return fd;
}

}  // namespace vesp::platform
