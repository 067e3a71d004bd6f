// The last read-ahead run of the HTTP source: up to 32 sectors with the remote numbers
// they came from. The file-system layer asks for one sector at a time, so walking a FAT or
// a folder costs one request per run instead of one per sector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/secure_memory.h"

namespace VespRawDetail {

class SectorCache {
 public:
  static constexpr uint32_t kSlots = 32;

  explicit SectorCache(size_t sectorSize);

  void Clear();
  // Copies n (at most kSlots) sectors into slots 0 .. n-1, numbered first .. first+n-1.
  void Store(uint64_t first, uint32_t n, const uint8_t* data);
  // Slot that holds `sector`, or -1.
  int Lookup(uint64_t sector);
  // Copies sectors first, first+1, ... while each is held and fewer than count are
  // copied; returns how many were copied.
  uint32_t CopyOut(uint64_t first, uint32_t count, uint8_t* target);

 private:
  static constexpr uint64_t kEmpty = UINT64_MAX;

  std::recursive_mutex lock_;
  size_t sectorSize_;
  vesp::platform::WipedBytes data_;
  uint64_t numbers_[kSlots];
};

}  // namespace VespRawDetail
