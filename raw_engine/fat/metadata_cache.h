// The decrypted copies of a volume's FAT and folder sectors: a set-associative cache with
// the least recently used sector of a set making room. Sectors are spread over the sets
// by their numbers, so a folder's clusters, wherever they lie, and the stretch of the FAT
// in use share the cache instead of pushing each other out: creating a file in a folder of
// many thousands of entries reads that whole folder, and it must stay in memory for the
// next creation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "raw_engine/fat/fat_geometry.h"

namespace VespRawDetail {

class MetadataCache {
 public:
  // Sectors held at most, and sectors per set. A build may hold fewer: the fuzz builds
  // mount small volumes once per input, where filling a cache of the full size would cost
  // more than the calls on the volume (and a small one makes room in its sets more often).
#ifdef VESP_METADATA_CACHE_SECTORS
  static constexpr size_t kSectors = VESP_METADATA_CACHE_SECTORS;
#else
  static constexpr size_t kSectors = 8192;
#endif
  static constexpr size_t kWays = 16;
  static_assert(kSectors >= kWays && (kSectors & (kSectors - 1)) == 0,
                "the cache holds whole sets, a power of two of them");

  // A volume of `volumeSectors` sectors gets no more room than it could fill.
  explicit MetadataCache(uint64_t volumeSectors);
  // Wipes every slot that held a sector: folder sectors are plain names and sizes.
  ~MetadataCache();
  MetadataCache(const MetadataCache&) = delete;
  MetadataCache& operator=(const MetadataCache&) = delete;

  size_t Capacity() const { return tags_.size(); }
  // The bytes of `sector` when it is held (and it becomes the most recently used).
  uint8_t* Find(uint64_t sector);
  // Room for `sector` in its set (the least recently used one there gives way), tagged
  // with it; the caller fills its kSectorBytes bytes, or calls Drop when it cannot.
  uint8_t* Claim(uint64_t sector);
  void Drop(uint64_t sector);
  // Sectors first .. first+count-1 were written from `bytes` (ok) or may have been
  // changed by a failed write (!ok): held copies are brought up to date or dropped.
  void Refresh(uint64_t first, uint64_t count, const uint8_t* bytes, bool ok);

 private:
  static constexpr uint64_t kNoSector = ~uint64_t(0);
  size_t SetOf(uint64_t sector) const { return size_t(sector & (sets_ - 1)) * kWays; }
  size_t SlotOf(uint64_t sector) const;  // Capacity() when not held
  // The bytes are laid out way by way, so that sectors of neighbouring numbers (a folder's
  // cluster, a stretch of the FAT) lie side by side in memory as they are walked, rather
  // than a set's width apart, where the processor's caches would hold few of them.
  uint8_t* Bytes(size_t slot) {
    return bytes_.get() + ((slot % kWays) * sets_ + slot / kWays) * kSectorBytes;
  }

  size_t sets_ = 1;  // a power of two
  std::vector<uint64_t> tags_;
  std::vector<uint64_t> used_;  // when each slot was last used; 0: never
  std::vector<bool> filled_;    // the slot has held a sector since the cache was made
  uint64_t clock_ = 0;
  size_t lastSlot_ = 0;  // walks and table lookups mostly ask for the same sector again
  // Left uninitialised until a slot is first filled, so a small or briefly used volume
  // costs little.
  std::unique_ptr<uint8_t[]> bytes_;
};

}  // namespace VespRawDetail
