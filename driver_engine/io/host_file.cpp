/*
 * Implements the single-owner descriptor wrapper, offset reads and writes over the platform
 * helpers, a sync that retries when interrupted, and the size of an open regular file or block
 * device.
 */
#include "driver_engine/io/host_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/whole_io.h"

namespace vesp::driver {

HostFile::~HostFile() { Close(); }

HostFile& HostFile::operator=(HostFile&& other) noexcept {
  // Without this check, a self-move would close the descriptor it then takes back.
  if (this != &other) {
    Close();
    fd_ = other.release();
  }
  return *this;
}

bool HostFile::Close() {
  if (fd_ < 0) return true;
  // The descriptor is given up before close, so even a failed close leaves the object closed and
  // never closes twice.
  const int fd = release();
  return close(fd) == 0;
}

ssize_t ReadUpTo(int fd, void* buffer, size_t length, uint64_t offset) {
  return platform::ReadUpToAt(fd, offset, buffer, length);
}

bool WriteAll(int fd, const void* data, size_t length, uint64_t offset) {
  return platform::WriteFullyAt(fd, offset, data, length);
}

FileTransfer& FileTransfer::Direct() {
  static FileTransfer direct;
  return direct;
}

std::optional<uint64_t> SizeOfOpen(int fd) {
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) return std::nullopt;
  if (S_ISREG(info.st_mode)) return static_cast<uint64_t>(info.st_size);
  uint64_t bytes = 0;
  // A block device's stat size is not its length, so the kernel is asked for it.
  if (S_ISBLK(info.st_mode) && ioctl(fd, BLKGETSIZE64, &bytes) == 0) return bytes;
  return std::nullopt;
}

bool SyncFile(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace vesp::driver
