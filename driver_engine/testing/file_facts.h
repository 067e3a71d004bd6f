// Small facts about files for tests: status, data map, bytes, and a lock held as another
// user of the file holds it. Plain POSIX, no engine parts. Never linked into a product.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/whole_io.h"

namespace vesp::driver::testing {

inline struct stat StatOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st;
}

// The data ranges of a file as SEEK_DATA and SEEK_HOLE give them.
inline std::vector<std::pair<uint64_t, uint64_t>> DataMap(const std::string& path) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ranges;
  const off_t size = lseek(fd, 0, SEEK_END);
  off_t position = 0;
  for (int turn = 0; turn < 100000 && position < size; ++turn) {
    const off_t data = lseek(fd, position, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole <= data) break;
    ranges.emplace_back(static_cast<uint64_t>(data), static_cast<uint64_t>(hole - data));
    position = hole;
  }
  close(fd);
  return ranges;
}

// The whole file, for byte comparisons of small fixtures.
inline std::string FileBytes(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  (void)platform::ReadToEnd(fd, &bytes, SIZE_MAX);
  close(fd);
  return bytes;
}

// The status of the name itself (a link is not followed); mode 0 when there is none.
inline struct stat LstatOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) info.st_mode = 0;
  return info;
}

// The bytes of the regular file at the name, never of what a link there leads to; "" for
// anything but a regular file.
inline std::string Whole(const std::string& path) {
  return S_ISREG(LstatOf(path).st_mode) ? FileBytes(path) : std::string();
}

// Holds an exclusive flock on a file as another user of it would.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~HeldLock() {
    if (fd_ >= 0) close(fd_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_;
};

}  // namespace vesp::driver::testing
