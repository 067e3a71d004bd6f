// A container file read through its descriptor, for locating and opening it, and the
// whole-buffer positional reads and writes every file-backed source uses. Shared by the
// driverless engine's file source and the driver stand-in's mounts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container_open.h"
#include "format/container_locator.h"

namespace VespRawDetail {

// All `count` bytes at `offset`, retrying short transfers and EINTR; false on any failure
// or an end of file before them, and for ranges past the largest file offset.
bool ReadFully(int fd, uint64_t offset, uint8_t* buffer, size_t count);
bool WriteFully(int fd, uint64_t offset, const uint8_t* buffer, size_t count);

class FileBytes final : public vesp::crypto::ContainerByteReader, public ContainerBytes {
public:
    explicit FileBytes(int fd) : fd_(fd) {}
    bool Length(uint64_t* length) override;
    size_t ReadAt(uint64_t offset, void* buffer, size_t length) override;
    bool ReadExact(uint64_t offset, size_t count, uint8_t* buffer) override;

private:
    int fd_;
};

}  // namespace VespRawDetail
