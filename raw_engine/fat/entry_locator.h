// Where a directory entry lies on the volume: what folder streams hand out and entries
// record, without either knowing the other.
#pragma once

#include <cstdint>

namespace VespRawDetail {

constexpr uint32_t kEntryBytes = 32;

// A byte offset from the start of the volume (64-bit).
struct EntryLocator {
  uint64_t byteOffset = 0;  // 0: no place (the root, or a failure)
  uint32_t sectorSize = 512;
  uint32_t spare = 0;
  bool IsEmpty() const { return byteOffset == 0; }
  uint64_t Sector() const { return byteOffset / sectorSize; }
  uint32_t OffsetInSector() const { return uint32_t(byteOffset % sectorSize); }
};
inline bool operator==(const EntryLocator& a, const EntryLocator& b) {
  return a.byteOffset == b.byteOffset;
}

}  // namespace VespRawDetail
