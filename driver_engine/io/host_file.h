// Files the engine's file operations read and write directly (copies, glued files, header
// backups, partition images): one owner per descriptor, whole-buffer transfers, and the
// one way such an operation opens its target.
//
// A target is opened without following a link in its last component, must be a regular
// file, must not be any of the files the operation reads (compared by device and inode, so
// a second name or a hard link is caught), and must not be held locked by anyone else; it
// is locked before it is emptied, so nothing is ever truncated that another user holds. A
// name that begins with a backslash (a device or server name) is never a target.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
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

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of an open file, or of the file a path names (links followed); nullopt when
// it cannot be had.
std::optional<FileIdentity> IdentityOfFd(int fd);
std::optional<FileIdentity> IdentityOfPath(const char* path);

enum class TargetOpen {
  kOpened,
  kFailed,    // cannot be opened or created, or is no regular file
  kSameFile,  // it is one of the files the operation reads
  kBusy,      // another holds it locked
};

struct TargetOptions {
  bool readable = false;  // open for reading too
  bool truncate = true;   // empty it once it is locked
};

// Opens or creates (mode 0600) the target at path as described above. The lock lasts as
// long as the descriptor.
TargetOpen OpenTargetFile(const char* path, std::initializer_list<std::optional<FileIdentity>> keep,
                          const TargetOptions& options, HostFile& out);

// Opens the image file or block device behind a partition as its only user: a block
// device exclusively (which fails while it is mounted or claimed by another), an image
// file under an exclusive lock. Five tries 50 ms apart before kBusy.
TargetOpen OpenPartitionHost(const char* hostPath, bool forWriting, HostFile& out);

// Opens a regular file for reading without blocking on a FIFO; a closed HostFile when it
// cannot be opened or is no regular file. With shareRead a shared lock is taken, and the
// open refused while another holds the file locked for writing (our writers lock what they
// change), so the file cannot change under the reader.
HostFile OpenSourceFile(const char* path, bool shareRead);

// Reads up to length bytes at offset; the count read (less only at the end of the file),
// or -1 on an error.
ssize_t ReadUpTo(int fd, void* buffer, size_t length, uint64_t offset);
// Writes all length bytes at offset; false on an error or a short write.
bool WriteAll(int fd, const void* data, size_t length, uint64_t offset);
// fsync, retried when interrupted.
bool SyncFile(int fd);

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
