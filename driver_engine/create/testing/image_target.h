// Test targets for the layout writer: a plain volume image file, and failure injection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver_engine/create/creation_target.h"

namespace vesp::creation::testing {

// Keeps the bytes of [volumeStart, volumeStart + volumeBytes) of what is written in a
// file of its own (sized up front, sparse), so that outside tools see the bare volume;
// everything else written is kept in `outside`, by offset.
class VolumeImageTarget : public CreationTarget {
 public:
  VolumeImageTarget(const std::string& imagePath, uint64_t volumeStart, uint64_t volumeBytes);
  ~VolumeImageTarget() override;
  bool Seek(uint64_t offset) override;
  bool Write(const uint8_t* data, size_t bytes) override;
  bool Flush() override { return true; }

  // Fails every Write from the n-th on (counted from 0); -1 never.
  int64_t failFromWrite = -1;
  int64_t writes = 0;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> outside;

 private:
  int fd_ = -1;
  uint64_t position_ = 0;
  uint64_t volumeStart_;
  uint64_t volumeBytes_;
};

}  // namespace vesp::creation::testing
