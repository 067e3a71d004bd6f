// A container file opened for creation: only ever a regular file, locked against every
// other user of it before anything is changed. A file that is there already is never
// written in place: the new one is made beside it and takes its place only at Commit, so
// that a creation that fails leaves the old file as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver_engine/create/creation_target.h"

namespace vesp::creation {

inline constexpr int32_t kStatusAccessDenied = 38;
inline constexpr int32_t kStatusPartitionInUse = 147;

// Opens an existing target file for writing in place: never through a link (its last
// component), only a regular file, with ownedOnly only one of the effective user, locked
// (flock and OFD) against every other user of it before it is handed out. 0, 1 or 38
// (access denied, also for a file of another user).
int32_t OpenTargetFile(const std::string& path, bool ownedOnly, int& fd);

// A new file (mode 0600, locked as above) for path. At a free name it is made there at
// once (O_EXCL, a link at the name counts as taken). Where a file is there already, that
// file must be a regular file of the effective user (not a link) that nobody holds locked;
// it is locked, and the new file is made beside it under a hidden name and takes its place
// only at Commit. Without Commit, a file made beside is removed again and the old file
// stays as it was; a file made at a free name stays as far as it was written.
class ReplacementFile {
 public:
  // 0, 1 or 38.
  static int32_t Create(const std::string& path, std::unique_ptr<ReplacementFile>& out);
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  int fd() const { return fd_; }
  // Makes the new file durable, puts it in the old one's place (rename) and makes that
  // durable too. False when any of it fails; the old file then stays.
  bool Commit();

 private:
  ReplacementFile(std::string path, std::string temporary, int fd, int oldFd)
      : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd), oldFd_(oldFd) {}
  std::string path_;
  std::string temporary_;  // empty when the file was made at path itself
  int fd_;
  int oldFd_;  // the old file, held locked until it is replaced; -1 when none
  bool committed_ = false;
};

class FileTarget : public CreationTarget {
 public:
  ~FileTarget() override;
  FileTarget(const FileTarget&) = delete;
  FileTarget& operator=(const FileTarget&) = delete;

  // Creates the file (mode 0600) or makes the replacement of the regular file at path (see
  // ReplacementFile) with sizeBytes bytes: sparse when asked, else with the space
  // reserved. 0, 1 or 38. The old file is replaced only at Commit.
  static int32_t CreateContainer(const std::string& path, uint64_t sizeBytes, bool sparse,
                                 std::unique_ptr<FileTarget>& out);
  // Opens an existing regular file for writing without changing its size. 0, 1 or 38.
  static int32_t OpenExisting(const std::string& path, std::unique_ptr<FileTarget>& out);
  // Opens the image file or block device behind a partition name for writing, as its only
  // user: 0, 1, 38, or 147 when it stays in use (mounted, or held by another) through
  // five tries.
  static int32_t OpenPartition(const std::string& hostPath, std::unique_ptr<FileTarget>& out);

  bool Seek(uint64_t offset) override;
  bool Write(const uint8_t* data, size_t bytes) override;
  bool Flush() override;
  // Puts a replacement in its place once everything has been written; true at once for a
  // target that replaces nothing.
  bool Commit();

 private:
  explicit FileTarget(int fd) : fd_(fd) {}
  explicit FileTarget(std::unique_ptr<ReplacementFile> replacement)
      : fd_(replacement->fd()), replacement_(std::move(replacement)) {}
  int fd_;  // owned by replacement_ when there is one
  std::unique_ptr<ReplacementFile> replacement_;
  uint64_t position_ = 0;
};

// Whether the file system that would hold path keeps sparse files: 0 yes, -99 no, 1 when
// its folder cannot be examined, 93 for a partition name.
int32_t SparseFilesSupported(const std::string& path);

}  // namespace vesp::creation
