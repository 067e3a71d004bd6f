// A container file opened for creation: only ever a regular file, locked against every
// other user of it before anything is changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver_engine/create/creation_target.h"

namespace vesp::creation {

inline constexpr int32_t kStatusAccessDenied = 38;
inline constexpr int32_t kStatusPartitionInUse = 147;

class FileTarget : public CreationTarget {
public:
    ~FileTarget() override;
    FileTarget(const FileTarget&) = delete;
    FileTarget& operator=(const FileTarget&) = delete;

    // Creates the file (mode 0600) or replaces the regular file at path with sizeBytes
    // bytes: sparse when asked, else with the space reserved. 0, 1 or 38.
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

private:
    explicit FileTarget(int fd) : fd_(fd) {}
    int fd_;
    uint64_t position_ = 0;
};

// Whether the file system that would hold path keeps sparse files: 0 yes, -99 no, 1 when
// its folder cannot be examined, 93 for a partition name.
int32_t SparseFilesSupported(const std::string& path);

}  // namespace vesp::creation
