// A container file opened for creation: only ever a regular file, locked against every
// other user of it before anything is changed. A file that is there already is never
// written in place: the new one is made beside it and takes its place only at Commit, so
// that a creation that fails leaves the old file as it was. A hidden volume's container
// is written in place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver_engine/create/creation_target.h"
#include "driver_engine/io/output_file.h"

namespace vesp::creation {

inline constexpr int32_t kStatusAccessDenied = 38;
inline constexpr int32_t kStatusPartitionInUse = 147;

// Opens an existing target file for writing in place: never through a link as its last
// component nor through a link of another user's on the way, only a regular file, with
// ownedOnly only one of the effective user, locked (flock and OFD) against every other
// user of it before it is handed out. 0, 1 or 38 (access denied, also for a file of
// another user or a link of theirs on the way).
int32_t OpenExistingInPlace(const std::string& path, bool ownedOnly, int& fd);

class FileTarget : public CreationTarget {
 public:
  ~FileTarget() override;
  FileTarget(const FileTarget&) = delete;
  FileTarget& operator=(const FileTarget&) = delete;

  // Creates the file (mode 0600) with sizeBytes bytes, sparse when asked, else with the
  // space reserved: at a free name at once, beside a regular file of the effective user's
  // there (not a link, not locked by another) otherwise, which it replaces only at Commit
  // (see io/output_file.h). 0, 1 or 38. Without Commit a file made beside is removed again
  // and the old file stays as it was; a file made at a free name stays as far as it was
  // written.
  static int32_t CreateContainer(const std::string& path, uint64_t sizeBytes, bool sparse,
                                 std::unique_ptr<FileTarget>& out);
  // Opens an existing regular file for writing without changing its size; a link on the
  // way, the last component too, is followed only when it is the caller's or root's.
  // 0, 1 or 38.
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
  explicit FileTarget(std::unique_ptr<driver::OutputFile> replacement)
      : fd_(replacement->fd()), replacement_(std::move(replacement)) {}
  int fd_;  // owned by replacement_ when there is one
  std::unique_ptr<driver::OutputFile> replacement_;
  uint64_t position_ = 0;
};

// Whether the file system that would hold path keeps sparse files: 0 yes, -99 no, 1 when
// its folder cannot be examined, 93 for a partition name.
int32_t SparseFilesSupported(const std::string& path);

}  // namespace vesp::creation
