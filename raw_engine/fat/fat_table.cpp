/*
 * Builds the file allocation table of a volume in the width it has: FAT12 reads its whole first
 * FAT into memory when made and patches it there, while FAT16 and FAT32 decode entries from
 * sectors the volume's cache returns. Each width has one SetRange that writes a range of entries,
 * and RangeSetters turns a single set, a linked run and a clear into value rules over it. A range
 * change first calls BeforeFatChange, then writes the touched sectors into each FAT copy in turn;
 * when a copy fails, the copies already written get their old bytes back and ioFailed_ is set.
 */
#include "raw_engine/fat/fat_table.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/byte_order.h"
#include "raw_engine/fat/boot_records.h"

namespace VespRawDetail {

using vesp::platform::LoadLe16;
using vesp::platform::LoadLe32;
using vesp::platform::StoreLe16;
using vesp::platform::StoreLe32;

IFatTable::~IFatTable() = default;

namespace {

// An entry outside the table reads as the width's bad-cluster mark: nothing was read, so
// nothing failed, and a chain that points there is corrupt like one that meets a bad
// cluster.
constexpr FatWidth kFat12{.bits = 12,
                          .endOfChain = 0x0FFFu,
                          .firstEndOfChain = 0x0FF8u,
                          .badCluster = 0x0FF7u,
                          .cleanShutdownBit = 0,
                          .fsInfo = false,
                          .fixedRoot = true,
                          .highClusterWord = false,
                          .bootExtension = offsetof(Fat1216BootSector, extension),
                          .maxClusters = 4084};
// FatWidthForClusters takes the first width whose maxClusters is at least the count, so 4084 data
// clusters give FAT12 and 4085 give this one.
constexpr FatWidth kFat16{.bits = 16,
                          .endOfChain = 0xFFFFu,
                          .firstEndOfChain = 0xFFF8u,
                          .badCluster = 0xFFF7u,
                          .cleanShutdownBit = 0x8000u,
                          .fsInfo = false,
                          .fixedRoot = true,
                          .highClusterWord = false,
                          .bootExtension = offsetof(Fat1216BootSector, extension),
                          .maxClusters = 65524};
constexpr FatWidth kFat32{.bits = 32,
                          .endOfChain = 0x0FFFFFFFu,
                          .firstEndOfChain = 0x0FFFFFF8u,
                          .badCluster = 0x0FFFFFF7u,
                          .cleanShutdownBit = 0x08000000u,
                          .fsInfo = true,
                          .fixedRoot = false,
                          .highClusterWord = true,
                          .bootExtension = offsetof(Fat32BootSector, extension),
                          .maxClusters = 0x0FFFFFF5u};

// Sectors read per call while counting free clusters.
constexpr uint32_t kScanSectors = 128;
// CountFree returns this, with ioFailed_ set, when a FAT sector cannot be read; FatVolume tests
// for the same value.
constexpr uint32_t kUnknownCount = 0xFFFFFFFFu;

// The three changes as rules for the value of each cluster in a range, over the one range
// change each width has (Table::SetRange).
template <class Table>
class RangeSetters : public IFatTable {
 public:
  explicit RangeSetters(const FatWidth& width) : IFatTable(width) {}

  void SetEntry(uint32_t n, uint32_t value) override {
    // A single entry is a range of one, so it takes the same write and undo path as a run.
    Self().SetRange(n, 1, [&](uint32_t) { return value; });
  }

  void SetRun(uint32_t first, uint32_t count, uint32_t lastValue) override {
    // Cluster n links to n + 1 and the last one gets lastValue: first 10, count 3 stores 11 in 10,
    // 12 in 11 and lastValue in 12.
    Self().SetRange(first, count,
                    [&](uint32_t n) { return n + 1 == first + count ? lastValue : n + 1; });
  }

  // Value 0 marks a cluster free.
  void ClearRun(uint32_t first, uint32_t count) override {
    Self().SetRange(first, count, [](uint32_t) { return 0u; });
  }

 private:
  // The CRTP cast reaches the width's private SetRange through the friend declaration.
  Table& Self() { return static_cast<Table&>(*this); }
};

// FAT12: the whole first FAT (as far as the clusters reach) is held in memory; a change
// writes back the one or two sectors the entry touches, in every FAT copy.
class CFat12_Table final : public RangeSetters<CFat12_Table> {
  friend class RangeSetters<CFat12_Table>;

 public:
  explicit CFat12_Table(FatTableSectors& volume)
      : RangeSetters(kFat12), volume_(volume), geo_(volume.Geometry()) {}

  bool Load() {
    const FatGeometry& g = geo_;
    // 12 bits per entry for dataClusterCount + 2 entries, plus 2 bytes so the 16-bit load of the
    // last entry stays inside: 4084 clusters need 4086 * 3 / 2 + 2 = 6131 bytes, so 12 sectors of
    // 512.
    const uint64_t bytesNeeded = (uint64_t(g.dataClusterCount) + 2) * 3 / 2 + 2;
    sectors_ = uint32_t((bytesNeeded + g.bytesPerSector - 1) / g.bytesPerSector);
    // The table never reads past the first FAT, even when the cluster count asks for more.
    if (sectors_ > g.fatSectors) sectors_ = g.fatSectors;
    fat_.assign(size_t(sectors_) * g.bytesPerSector, 0);
    return volume_.ReadSectors(g.reservedSectors, sectors_, fat_.data());
  }

  uint32_t GetEntry(uint32_t n) override {
    // Entry n starts at byte n + n / 2; the 16-bit load at p needs p + 1 inside fat_. Entry 5 is
    // at byte 7 and takes bytes 7 and 8.
    const size_t p = size_t(n) + n / 2;
    if (p + 1 >= fat_.size()) return kFat12.badCluster;
    return EntryIn(fat_.data(), n);
  }

  uint32_t EntryIn(const uint8_t* fat, uint32_t n) const override {
    const uint16_t w = LoadLe16(fat + size_t(n) + n / 2);
    // Odd entries hold the top 12 bits of their word, even entries the low 12.
    return (n & 1) ? (w >> 4) : (w & 0x0FFF);
  }

  // The whole table is in memory already.
  uint32_t CountFree(uint32_t last, uint32_t* lowestFree) override {
    *lowestFree = 0;
    uint32_t count = 0;
    // Entries past the loaded bytes read as bad clusters, so they are never counted free.
    for (uint32_t n = 2; n <= last; ++n) {
      if (GetEntry(n) == 0) {
        if (*lowestFree == 0) *lowestFree = n;
        ++count;
      }
    }
    return count;
  }

 private:
  template <typename ValueOf>
  void SetRange(uint32_t first, uint32_t count, ValueOf valueOf) {
    // An empty range neither writes nor calls BeforeFatChange.
    if (count == 0) return;
    if (!volume_.BeforeFatChange()) {
      ioFailed_ = true;
      return;
    }
    const size_t firstByte = size_t(first) + first / 2;
    const uint32_t last = first + count - 1;
    // The last byte of the last entry's word: first 3, count 2 touches bytes 4 to 7 (entry 3 at 4
    // and 5, entry 4 at 6 and 7).
    const size_t lastByte = size_t(last) + last / 2 + 1;
    // A range reaching past memory fails before any byte changes.
    if (lastByte >= fat_.size()) {
      ioFailed_ = true;
      return;
    }
    // Kept so that memory can go back to these bytes when a copy cannot be written.
    const std::vector<uint8_t> before(fat_.begin() + firstByte, fat_.begin() + lastByte + 1);
    for (uint32_t n = first; n <= last; ++n) {
      const size_t p = size_t(n) + n / 2;
      const uint16_t w = LoadLe16(&fat_[p]);
      const uint16_t v = uint16_t(valueOf(n) & 0x0FFF);
      // The other nibble of the word belongs to the neighbouring entry and is kept: the low one
      // for an odd entry, the top one for an even entry.
      StoreLe16(&fat_[p], (n & 1) ? uint16_t((w & 0x000F) | (v << 4)) : uint16_t((w & 0xF000) | v));
    }
    const FatGeometry& g = geo_;
    const uint32_t s0 = uint32_t(firstByte / g.bytesPerSector);
    // An entry spanning bytes 511 and 512 gives s0 0 and s1 1, so both sectors go out.
    uint32_t s1 = uint32_t(lastByte / g.bytesPerSector);
    if (s1 >= g.fatSectors) s1 = g.fatSectors - 1;
    for (uint32_t copy = 0; copy < g.numberOfFats; ++copy) {
      if (WriteCopy(copy, s0, s1)) continue;
      ioFailed_ = true;
      // Memory and the copies already written go back to what the medium held.
      std::memcpy(fat_.data() + firstByte, before.data(), before.size());
      // After memory is restored, the earlier copies are written again from it.
      for (uint32_t undo = 0; undo < copy; ++undo) WriteCopy(undo, s0, s1);
      return;
    }
  }

  bool WriteCopy(uint32_t copy, uint32_t s0, uint32_t s1) {
    const FatGeometry& g = geo_;
    // Copy k begins fatSectors * k sectors after the reserved region.
    const uint64_t at = uint64_t(g.reservedSectors) + uint64_t(copy) * g.fatSectors + s0;
    return volume_.WriteSectors(at, s1 - s0 + 1, fat_.data() + size_t(s0) * g.bytesPerSector);
  }

 public:
  void Reload() override {
    const FatGeometry& g = geo_;
    // Read into a separate buffer so that a failed read leaves the old table in use.
    std::vector<uint8_t> fresh(fat_.size());
    if (volume_.ReadSectors(g.reservedSectors, sectors_, fresh.data())) {
      fat_.swap(fresh);
    } else {
      ioFailed_ = true;
    }
  }

 private:
  FatTableSectors& volume_;
  const FatGeometry& geo_;  // the volume's own, fixed at the mount
  std::vector<uint8_t> fat_;
  uint32_t sectors_ = 0;
};

// FAT16 and FAT32: entries are read from the volume's sector cache; a change patches a
// copy of each FAT sector it touches and writes that sector into every FAT copy.
class CWideFatTable : public RangeSetters<CWideFatTable> {
  friend class RangeSetters<CWideFatTable>;

 public:
  CWideFatTable(FatTableSectors& volume, const FatWidth& width)
      : RangeSetters(width),
        volume_(volume),
        geo_(volume.Geometry()),
        entryBytes_(uint32_t(width.bits) / 8) {}

  uint32_t GetEntry(uint32_t n) override {
    // Past the FAT's sectors the entry reads as a bad cluster and sets no flag; a failed cache
    // read below gives 0 and does set it.
    if (FatSectorIndex(n) >= geo_.fatSectors) return Width().badCluster;
    const uint8_t* sector = SectorOf(n);
    if (!sector) {
      ioFailed_ = true;
      return 0;
    }
    // FAT32 entry 200 lies 800 bytes in: sector 1, offset 288.
    return Decode(sector + (n * entryBytes_) % geo_.bytesPerSector);
  }

  uint32_t EntryIn(const uint8_t* fat, uint32_t n) const override {
    return Decode(fat + size_t(n) * entryBytes_);
  }

  // Straight from the medium in large reads; the cache is write-through, so the medium
  // is current.
  uint32_t CountFree(uint32_t last, uint32_t* lowestFree) override {
    *lowestFree = 0;
    uint32_t count = 0;
    const uint32_t perSector = geo_.bytesPerSector / entryBytes_;
    // Enough sectors to hold entries 0 through last: FAT16 with last 1000 has 256 per sector, so
    // (1001 + 255) / 256 = 4.
    const uint32_t sectorsNeeded = uint32_t((uint64_t(last) + 1 + perSector - 1) / perSector);
    std::vector<uint8_t> chunk(size_t(kScanSectors) * geo_.bytesPerSector);
    // Reads the first FAT copy in chunks of up to kScanSectors sectors.
    for (uint32_t s = 0; s < sectorsNeeded; s += kScanSectors) {
      const uint32_t take = std::min(kScanSectors, sectorsNeeded - s);
      if (!volume_.ReadSectors(uint64_t(geo_.reservedSectors) + s, take, chunk.data())) {
        ioFailed_ = true;
        return kUnknownCount;
      }
      const uint64_t firstEntry = uint64_t(s) * perSector;
      for (uint32_t i = 0; i < take * perSector; ++i) {
        const uint64_t n = firstEntry + i;
        // Entries 0 and 1 are not clusters, and the last chunk may run past `last`.
        if (n < 2 || n > last) continue;
        if (Decode(chunk.data() + size_t(i) * entryBytes_) == 0) {
          if (*lowestFree == 0) *lowestFree = uint32_t(n);
          ++count;
        }
      }
    }
    return count;
  }

 private:
  uint32_t Decode(const uint8_t* at) const {
    // FAT32 values are the low 28 bits; the top 4 are ignored on read.
    return entryBytes_ == 2 ? LoadLe16(at) : (LoadLe32(at) & 0x0FFFFFFFu);
  }

  uint64_t FatSectorIndex(uint32_t n) const {
    // Widened to 64 bits so that n * entryBytes_ cannot wrap.
    return uint64_t(n) * entryBytes_ / geo_.bytesPerSector;
  }

  const uint8_t* SectorOf(uint32_t n) {
    const uint64_t index = FatSectorIndex(n);
    if (index >= geo_.fatSectors) return nullptr;
    return volume_.CachedSector(uint32_t(geo_.reservedSectors + index));
  }

  template <typename ValueOf>
  void SetRange(uint32_t first, uint32_t count, ValueOf valueOf) {
    // Called for every range, an empty one too, before any sector is read.
    if (!volume_.BeforeFatChange()) {
      ioFailed_ = true;
      return;
    }
    const FatGeometry& g = geo_;
    const uint32_t perSector = g.bytesPerSector / entryBytes_;
    uint8_t patched[kSectorBytes];
    uint8_t original[kSectorBytes];
    uint32_t n = first;
    const uint64_t end = uint64_t(first) + count;
    while (n < end) {
      const uint64_t index = FatSectorIndex(n);
      const uint8_t* sector = SectorOf(n);
      if (!sector) {  // never write another sector's bytes
        ioFailed_ = true;
        return;
      }
      std::memcpy(patched, sector, g.bytesPerSector);
      // Both copies are taken before writing, because WriteMetaSector replaces the cached sector
      // that `sector` points into.
      std::memcpy(original, sector, g.bytesPerSector);
      // The first entry of the next FAT sector. FAT16 first 250, count 10 patches 250 to 255 in
      // sector 0, then 256 to 259 in sector 1.
      const uint64_t sectorEnd = (index + 1) * perSector;
      for (; n < end && n < sectorEnd; ++n) {
        uint8_t* at = patched + (n % perSector) * entryBytes_;
        const uint32_t v = valueOf(n);
        if (entryBytes_ == 2) {
          StoreLe16(at, uint16_t(v));
        } else {
          // The top 4 bits stay as the medium held them.
          StoreLe32(at, (LoadLe32(at) & 0xF0000000u) | (v & 0x0FFFFFFFu));
        }
      }
      for (uint32_t copy = 0; copy < g.numberOfFats; ++copy) {
        const uint64_t at = uint64_t(g.reservedSectors) + uint64_t(copy) * g.fatSectors + index;
        // Each copy goes through the volume's write-through metadata path.
        if (!volume_.WriteMetaSector(uint32_t(at), patched)) {
          ioFailed_ = true;
          // The copies already written get their old bytes back.
          for (uint32_t undo = 0; undo < copy; ++undo) {
            volume_.WriteMetaSector(
                uint32_t(uint64_t(g.reservedSectors) + uint64_t(undo) * g.fatSectors + index),
                original);
          }
          return;
        }
      }
    }
  }

  FatTableSectors& volume_;
  const FatGeometry& geo_;  // the volume's own, fixed at the mount
  uint32_t entryBytes_;
};

class CFat16_Table final : public CWideFatTable {
 public:
  explicit CFat16_Table(FatTableSectors& volume) : CWideFatTable(volume, kFat16) {}
};

// FAT32: 4-byte entries of which the low 28 bits are the value; the top 4 stay as stored.
class CVESP_RAW_Table final : public CWideFatTable {
 public:
  explicit CVESP_RAW_Table(FatTableSectors& volume) : CWideFatTable(volume, kFat32) {}
};

}  // namespace

const FatWidth& FatWidthOf(int fatType) {
  // Any value other than 12 or 16 gives FAT32.
  return fatType == 12 ? kFat12 : fatType == 16 ? kFat16 : kFat32;
}

const FatWidth& FatWidthForClusters(uint64_t clusters) {
  return clusters <= kFat12.maxClusters ? kFat12 : clusters <= kFat16.maxClusters ? kFat16 : kFat32;
}

std::unique_ptr<IFatTable> MakeFatTable(FatTableSectors& volume, const FatWidth& width) {
  // Only FAT12 reads at construction, so only FAT12 can fail to be made; the wider tables read
  // sectors when an entry is asked for.
  if (width.bits == 12) {
    auto table = std::make_unique<CFat12_Table>(volume);
    if (!table->Load()) return nullptr;
    return table;
  }
  if (width.bits == 16) return std::make_unique<CFat16_Table>(volume);
  return std::make_unique<CVESP_RAW_Table>(volume);
}

}  // namespace VespRawDetail
