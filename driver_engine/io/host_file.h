// Files the engine's file operations read and write directly (copies, glued files, header
// backups, partition images): one owner per descriptor and whole-buffer transfers. They
// are opened through io/safe_open.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vesp::driver {

class HostFile {
 public:
  HostFile() = default;
  explicit HostFile(int fd) : fd_(fd) {}
  ~HostFile();
  HostFile(HostFile&& other) noexcept : fd_(other.release()) {}
  HostFile& operator=(HostFile&& other) noexcept;
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor; false when the close reported an error.
  bool Close();

 private:
  int fd_ = -1;
};

// Reads up to length bytes at offset; the count read (less only at the end of the file),
// or -1 on an error.
ssize_t ReadUpTo(int fd, void* buffer, size_t length, uint64_t offset);
// Writes all length bytes at offset; false on an error or a short write.
bool WriteAll(int fd, const void* data, size_t length, uint64_t offset);
// fsync, retried when interrupted.
bool SyncFile(int fd);
// The bytes of the open regular file or block device; nullopt for any other kind.
std::optional<uint64_t> SizeOfOpen(int fd);

// The reads, writes and syncs of a file operation's data, through one object so that tests
// can make any of them fail. The default answers with the functions above.
class FileTransfer {
 public:
  virtual ~FileTransfer() = default;
  virtual ssize_t Read(int fd, void* buffer, size_t length, uint64_t offset) {
    return ReadUpTo(fd, buffer, length, offset);
  }
  virtual bool Write(int fd, const void* data, size_t length, uint64_t offset) {
    return WriteAll(fd, data, length, offset);
  }
  virtual bool Sync(int fd) { return SyncFile(fd); }

  // The plain transfers the exports use.
  static FileTransfer& Direct();
};

}  // namespace vesp::driver
