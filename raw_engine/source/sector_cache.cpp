/*
 * Keeps one buffer of kSlots sectors and an array of their sector numbers, with kEmpty marking a
 * free slot. Store overwrites from slot 0, so a shorter run leaves older slots past it in place.
 * Lookup scans every slot, and CopyOut copies consecutive hits. The lock is recursive because
 * CopyOut calls Lookup while holding it.
 */
#include "raw_engine/source/sector_cache.h"

#include <cstring>

namespace VespRawDetail {

SectorCache::SectorCache(size_t sectorSize)
    : sectorSize_(sectorSize), data_(sectorSize * kSlots, 0) {
  for (auto& n : numbers_) n = kEmpty;
}

void SectorCache::Clear() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::memset(data_.data(), 0, data_.size());
  for (auto& n : numbers_) n = kEmpty;
}

void SectorCache::Store(uint64_t first, uint32_t n, const uint8_t* data) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The cap keeps the copy within the kSlots sectors of data_.
  if (n > kSlots) n = kSlots;
  std::memcpy(data_.data(), data, static_cast<size_t>(n) * sectorSize_);
  for (uint32_t i = 0; i < n; ++i) numbers_[i] = first + i;
}

int SectorCache::Lookup(uint64_t sector) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // kEmpty marks free slots, so searching for it would match an empty slot.
  if (sector == kEmpty) return -1;
  for (uint32_t i = 0; i < kSlots; ++i) {
    if (numbers_[i] == sector) return static_cast<int>(i);
  }
  return -1;
}

uint32_t SectorCache::CopyOut(uint64_t first, uint32_t count, uint8_t* target) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  uint32_t copied = 0;
  while (copied < count) {
    // first + copied wraps past UINT64_MAX; stopping here keeps sector 0 from being served after
    // the last number.
    if (first + copied < first) break;  // no wrap past the last number
    const int slot = Lookup(first + copied);
    if (slot < 0) break;
    std::memcpy(target + static_cast<size_t>(copied) * sectorSize_,
                data_.data() + static_cast<size_t>(slot) * sectorSize_, sectorSize_);
    ++copied;
  }
  return copied;
}

}  // namespace VespRawDetail
