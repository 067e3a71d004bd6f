// A container file read through its descriptor, for locating and opening it. Shared by the
// driverless engine's file source and the driver stand-in's mounts; their sector reads and
// writes go through the platform's whole-buffer I/O (platform/whole_io.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto_core/format/container_locator.h"
#include "raw_engine/container/container_open.h"

namespace VespRawDetail {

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
