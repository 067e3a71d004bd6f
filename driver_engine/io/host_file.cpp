#include "driver_engine/io/host_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace vesp::driver {
namespace {

// Both lock kinds, so that a holder of either one keeps its file: flock for tools and for
// whole-file users, an open-file-description lock for users of byte-range locks.
bool LockWhole(int fd, bool exclusive) {
  if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) return false;
  struct flock whole {};
  whole.l_type = exclusive ? F_WRLCK : F_RDLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &whole) != 0) {
    flock(fd, LOCK_UN);
    return false;
  }
  return true;
}

void ClearNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

HostFile::~HostFile() { Close(); }

HostFile& HostFile::operator=(HostFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.release();
  }
  return *this;
}

bool HostFile::Close() {
  if (fd_ < 0) return true;
  const int fd = release();
  return close(fd) == 0;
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

TargetOpen OpenTargetFile(const char* path, std::initializer_list<std::optional<FileIdentity>> keep,
                          const TargetOptions& options, HostFile& out) {
  // A name that begins with a backslash ("\Device\...", "\\server\share") names no
  // file of this system; it is never made one in the working folder.
  if (path == nullptr || path[0] == '\0' || path[0] == '\\') return TargetOpen::kFailed;
  const int access = options.readable ? O_RDWR : O_WRONLY;
  HostFile file(open(path, access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     0600));
  if (!file.IsOpen()) return TargetOpen::kFailed;
  struct stat st {};
  if (fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return TargetOpen::kFailed;
  const FileIdentity identity{st.st_dev, st.st_ino};
  for (const std::optional<FileIdentity>& other : keep) {
    if (other && *other == identity) return TargetOpen::kSameFile;
  }
  if (!LockWhole(file.fd(), true)) return TargetOpen::kBusy;
  ClearNonBlocking(file.fd());
  if (options.truncate && ftruncate(file.fd(), 0) != 0) return TargetOpen::kFailed;
  out = std::move(file);
  return TargetOpen::kOpened;
}

TargetOpen OpenPartitionHost(const char* hostPath, bool forWriting, HostFile& out) {
  if (hostPath == nullptr || hostPath[0] != '/') return TargetOpen::kFailed;
  struct stat st {};
  if (stat(hostPath, &st) != 0) return TargetOpen::kFailed;
  const bool blockDevice = S_ISBLK(st.st_mode);
  if (!blockDevice && !S_ISREG(st.st_mode)) return TargetOpen::kFailed;
  const int access = (forWriting ? O_WRONLY : O_RDONLY) | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) usleep(50 * 1000);
    // O_EXCL on a block device fails with EBUSY while it is mounted or held by another.
    HostFile file(open(hostPath, access | (blockDevice ? O_EXCL : O_NONBLOCK)));
    if (!file.IsOpen()) {
      if (blockDevice && errno == EBUSY) continue;
      return TargetOpen::kFailed;
    }
    struct stat opened {};
    if (fstat(file.fd(), &opened) != 0 || (opened.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
      return TargetOpen::kFailed;
    }
    if (!blockDevice) {
      // An exclusive flock needs no write access; the byte-range lock a reader can take
      // is a read lock, which still keeps every writer out.
      if (flock(file.fd(), LOCK_EX | LOCK_NB) != 0) continue;
      struct flock whole {};
      whole.l_type = forWriting ? F_WRLCK : F_RDLCK;
      whole.l_whence = SEEK_SET;
      if (fcntl(file.fd(), F_OFD_SETLK, &whole) != 0) continue;
      ClearNonBlocking(file.fd());
    }
    out = std::move(file);
    return TargetOpen::kOpened;
  }
  return TargetOpen::kBusy;
}

HostFile OpenSourceFile(const char* path, bool shareRead) {
  if (path == nullptr || path[0] == '\0') return HostFile();
  HostFile file(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.IsOpen()) return HostFile();
  struct stat st {};
  if (fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return HostFile();
  if (shareRead && !LockWhole(file.fd(), false)) return HostFile();
  ClearNonBlocking(file.fd());
  return file;
}

ssize_t ReadUpTo(int fd, void* buffer, size_t length, uint64_t offset) {
  if (offset > static_cast<uint64_t>(LLONG_MAX) || length > static_cast<size_t>(SSIZE_MAX)) {
    return -1;
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool WriteAll(int fd, const void* data, size_t length, uint64_t offset) {
  if (offset > static_cast<uint64_t>(LLONG_MAX)) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

FileTransfer& FileTransfer::Direct() {
  static FileTransfer direct;
  return direct;
}

bool SyncFile(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace vesp::driver
