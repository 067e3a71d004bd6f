// The file allocation table of one volume in its three widths. Every change is written
// through at once to the first FAT and mirrored into the second; reading any entry is
// served from the volume's sector cache (FAT12 keeps its whole table in memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "raw_engine/fat/fat_geometry.h"

namespace VespRawDetail {

// The sectors a table lives in: the volume's, its metadata through the volume's
// write-through cache. Every range is checked against the volume.
class FatTableSectors {
 public:
  virtual const FatGeometry& Geometry() const = 0;
  virtual const uint8_t* CachedSector(uint32_t sector) = 0;  // null on read failure
  virtual bool WriteMetaSector(uint32_t sector, const void* data) = 0;
  virtual bool ReadSectors(uint64_t first, uint64_t count, void* buffer) = 0;
  virtual bool WriteSectors(uint64_t first, uint64_t count, const void* buffer) = 0;
  // Called before a change computes the sectors it writes (so that what the call itself
  // writes is in them); false: the change must not be made.
  virtual bool BeforeFatChange() = 0;

 protected:
  ~FatTableSectors() = default;
};

// What a FAT width stores and where, beyond the entries themselves: the volume and the
// stages above it learn these only here.
struct FatWidth {
  int bits;                   // 12, 16 or 32 (of which FAT32 uses the low 28)
  uint32_t endOfChain;        // the mark written at the end of every chain
  uint32_t firstEndOfChain;   // every value from here up to `endOfChain` ends a chain
  uint32_t badCluster;        // what an entry outside the table reads as
  uint32_t cleanShutdownBit;  // in FAT[1]; 0: the width keeps none
  bool fsInfo;                // free-space counters kept in an FSInfo sector
  bool fixedRoot;             // the root folder is a fixed region before the data area
  bool highClusterWord;       // folder entries hold the high 16 bits of a first cluster
  size_t bootExtension;       // where the boot sector's extended fields begin
  uint64_t maxClusters;       // data clusters the width can number (its count picks it)

  // Bytes a FAT of `entries` entries fills.
  uint64_t FatBytes(uint64_t entries) const { return (entries * uint64_t(bits) + 7) / 8; }
};

// The width of `fatType` (12, 16 or 32).
const FatWidth& FatWidthOf(int fatType);
// The width a volume of `clusters` data clusters has: the narrowest that numbers them
// (FAT32 also for more than it can number, which its maxClusters refuses).
const FatWidth& FatWidthForClusters(uint64_t clusters);

class IFatTable {
 public:
  virtual ~IFatTable();
  const FatWidth& Width() const { return width_; }
  // The entry of `cluster` as stored (FAT32: its low 28 bits). An entry outside the table
  // reads as the width's bad-cluster mark (0xFF7, 0xFFF7, 0x0FFFFFF7) and sets no flag; a
  // FAT sector that cannot be read gives 0 and sets IoFailed().
  virtual uint32_t GetEntry(uint32_t cluster) = 0;
  virtual void SetEntry(uint32_t cluster, uint32_t value) = 0;
  // Links clusters first .. first+count-1 one to the next and stores `lastValue` in the
  // last one, writing every FAT sector it touches once.
  virtual void SetRun(uint32_t first, uint32_t count, uint32_t lastValue) = 0;
  // Marks clusters first .. first+count-1 free, writing every FAT sector once.
  virtual void ClearRun(uint32_t first, uint32_t count) = 0;

  // Raw sector writes changed FAT sectors behind the table's back: whatever it holds of
  // the FAT is read again (or dropped).
  virtual void Reload() {}

  // Counts the free entries of clusters 2 .. last and notes the lowest (0: none);
  // 0xFFFFFFFF with IoFailed() when a FAT sector cannot be read.
  virtual uint32_t CountFree(uint32_t last, uint32_t* lowestFree) = 0;
  // Entry `n` of a FAT whose first bytes (as far as entry `n` reaches) are `fat`.
  virtual uint32_t EntryIn(const uint8_t* fat, uint32_t n) const = 0;

  // Set by any failed FAT sector read or write; a change that met a failed read writes
  // nothing, and a sector that could not be written into every copy is put back as it
  // was in the copies already written, so the copies never differ. Callers test it after their
  // changes, clear it and fail with code 5.
  bool IoFailed() const { return ioFailed_; }
  void ClearIoFailure() { ioFailed_ = false; }

 protected:
  explicit IFatTable(const FatWidth& width) : width_(width) {}
  bool ioFailed_ = false;

 private:
  const FatWidth& width_;
};

// The table of `width`. None when a FAT12 table cannot be read at construction.
std::unique_ptr<IFatTable> MakeFatTable(FatTableSectors& volume, const FatWidth& width);

}  // namespace VespRawDetail
