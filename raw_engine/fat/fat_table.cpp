#include "raw_engine/fat/fat_table.h"

#include <cstring>
#include <vector>

#include "platform/byte_order.h"

namespace VespRawDetail {

using vesp::platform::LoadLe16;
using vesp::platform::LoadLe32;
using vesp::platform::StoreLe16;
using vesp::platform::StoreLe32;

IFatTable::~IFatTable() = default;

namespace {

// What an entry outside the table reads as in each width: nothing was read, so nothing
// failed, and a chain that points there is corrupt like one that meets a bad cluster.
constexpr uint32_t kBadCluster12 = 0x0FF7u;
constexpr uint32_t kBadCluster16 = 0xFFF7u;
constexpr uint32_t kBadCluster32 = 0x0FFFFFF7u;

// The three changes as rules for the value of each cluster in a range, over the one range
// change each width has (Table::SetRange).
template <class Table>
class RangeSetters : public IFatTable {
 public:
  void SetEntry(uint32_t n, uint32_t value) override {
    Self().SetRange(n, 1, [&](uint32_t) { return value; });
  }

  void SetRun(uint32_t first, uint32_t count, uint32_t lastValue) override {
    Self().SetRange(first, count,
                    [&](uint32_t n) { return n + 1 == first + count ? lastValue : n + 1; });
  }

  void ClearRun(uint32_t first, uint32_t count) override {
    Self().SetRange(first, count, [](uint32_t) { return 0u; });
  }

 private:
  Table& Self() { return static_cast<Table&>(*this); }
};

// FAT12: the whole first FAT (as far as the clusters reach) is held in memory; a change
// writes back the one or two sectors the entry touches, in every FAT copy.
class CFat12_Table final : public RangeSetters<CFat12_Table> {
  friend class RangeSetters<CFat12_Table>;

 public:
  CFat12_Table(FatTableSectors& volume) : volume_(volume), geo_(volume.Geometry()) {}

  bool Load() {
    const FatGeometry& g = geo_;
    const uint64_t bytesNeeded = (uint64_t(g.dataClusterCount) + 2) * 3 / 2 + 2;
    sectors_ = uint32_t((bytesNeeded + g.bytesPerSector - 1) / g.bytesPerSector);
    if (sectors_ > g.fatSectors) sectors_ = g.fatSectors;
    fat_.assign(size_t(sectors_) * g.bytesPerSector, 0);
    return volume_.ReadSectors(g.reservedSectors, sectors_, fat_.data());
  }

  uint32_t GetEntry(uint32_t n) override {
    const size_t p = size_t(n) + n / 2;
    if (p + 1 >= fat_.size()) return kBadCluster12;
    const uint16_t w = LoadLe16(&fat_[p]);
    return (n & 1) ? (w >> 4) : (w & 0x0FFF);
  }

 private:
  template <typename ValueOf>
  void SetRange(uint32_t first, uint32_t count, ValueOf valueOf) {
    if (count == 0) return;
    if (!volume_.BeforeFatChange()) {
      ioFailed_ = true;
      return;
    }
    const size_t firstByte = size_t(first) + first / 2;
    const uint32_t last = first + count - 1;
    const size_t lastByte = size_t(last) + last / 2 + 1;
    if (lastByte >= fat_.size()) {
      ioFailed_ = true;
      return;
    }
    const std::vector<uint8_t> before(fat_.begin() + firstByte, fat_.begin() + lastByte + 1);
    for (uint32_t n = first; n <= last; ++n) {
      const size_t p = size_t(n) + n / 2;
      const uint16_t w = LoadLe16(&fat_[p]);
      const uint16_t v = uint16_t(valueOf(n) & 0x0FFF);
      StoreLe16(&fat_[p], (n & 1) ? uint16_t((w & 0x000F) | (v << 4)) : uint16_t((w & 0xF000) | v));
    }
    const FatGeometry& g = geo_;
    const uint32_t s0 = uint32_t(firstByte / g.bytesPerSector);
    uint32_t s1 = uint32_t(lastByte / g.bytesPerSector);
    if (s1 >= g.fatSectors) s1 = g.fatSectors - 1;
    for (uint32_t copy = 0; copy < g.numberOfFats; ++copy) {
      if (WriteCopy(copy, s0, s1)) continue;
      ioFailed_ = true;
      // Memory and the copies already written go back to what the medium held.
      std::memcpy(fat_.data() + firstByte, before.data(), before.size());
      for (uint32_t undo = 0; undo < copy; ++undo) WriteCopy(undo, s0, s1);
      return;
    }
  }

  bool WriteCopy(uint32_t copy, uint32_t s0, uint32_t s1) {
    const FatGeometry& g = geo_;
    const uint64_t at = uint64_t(g.reservedSectors) + uint64_t(copy) * g.fatSectors + s0;
    return volume_.WriteSectors(at, s1 - s0 + 1, fat_.data() + size_t(s0) * g.bytesPerSector);
  }

 public:
  void Reload() override {
    const FatGeometry& g = geo_;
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
  CWideFatTable(FatTableSectors& volume, uint32_t entryBytes)
      : volume_(volume), geo_(volume.Geometry()), entryBytes_(entryBytes) {}

  uint32_t GetEntry(uint32_t n) override {
    if (FatSectorIndex(n) >= geo_.fatSectors)
      return entryBytes_ == 2 ? kBadCluster16 : kBadCluster32;
    const uint8_t* sector = SectorOf(n);
    if (!sector) {
      ioFailed_ = true;
      return 0;
    }
    const uint32_t at = (n * entryBytes_) % geo_.bytesPerSector;
    return entryBytes_ == 2 ? LoadLe16(sector + at) : (LoadLe32(sector + at) & 0x0FFFFFFF);
  }

 private:
  uint64_t FatSectorIndex(uint32_t n) const {
    return uint64_t(n) * entryBytes_ / geo_.bytesPerSector;
  }

  const uint8_t* SectorOf(uint32_t n) {
    const uint64_t index = FatSectorIndex(n);
    if (index >= geo_.fatSectors) return nullptr;
    return volume_.CachedSector(uint32_t(geo_.reservedSectors + index));
  }

  template <typename ValueOf>
  void SetRange(uint32_t first, uint32_t count, ValueOf valueOf) {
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
      std::memcpy(original, sector, g.bytesPerSector);
      const uint64_t sectorEnd = (index + 1) * perSector;
      for (; n < end && n < sectorEnd; ++n) {
        uint8_t* at = patched + (n % perSector) * entryBytes_;
        const uint32_t v = valueOf(n);
        if (entryBytes_ == 2) {
          StoreLe16(at, uint16_t(v));
        } else {
          StoreLe32(at, (LoadLe32(at) & 0xF0000000u) | (v & 0x0FFFFFFFu));
        }
      }
      for (uint32_t copy = 0; copy < g.numberOfFats; ++copy) {
        const uint64_t at = uint64_t(g.reservedSectors) + uint64_t(copy) * g.fatSectors + index;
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
  explicit CFat16_Table(FatTableSectors& volume) : CWideFatTable(volume, 2) {}
};

// FAT32: 4-byte entries of which the low 28 bits are the value; the top 4 stay as stored.
class CVESP_RAW_Table final : public CWideFatTable {
 public:
  explicit CVESP_RAW_Table(FatTableSectors& volume) : CWideFatTable(volume, 4) {}
};

}  // namespace

std::unique_ptr<IFatTable> MakeFatTable(FatTableSectors& volume, int fatType) {
  if (fatType == 12) {
    auto table = std::make_unique<CFat12_Table>(volume);
    if (!table->Load()) return nullptr;
    return table;
  }
  if (fatType == 16) return std::make_unique<CFat16_Table>(volume);
  return std::make_unique<CVESP_RAW_Table>(volume);
}

}  // namespace VespRawDetail
