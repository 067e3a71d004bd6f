#include "raw_engine/fat/fat_volume.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"
#include "raw_engine/fat/boot_records.h"
#include "raw_engine/fat/chain_state.h"
#include "raw_engine/fat/folder_names.h"

namespace vesp::raw {

using vesp::platform::LoadLe16;
using vesp::platform::LoadLe32;
using vesp::platform::StoreLe32;

namespace {

constexpr size_t kFsInfoFreeCount = fsinfo_field::kFreeClusters;
constexpr size_t kFsInfoNextFree = fsinfo_field::kNextFreeCluster;
constexpr uint32_t kUnknownCount = 0xFFFFFFFFu;
// Sectors read per call while counting free clusters.
constexpr uint32_t kScanSectors = 128;

// All three signatures in place: the counters in it can be used.
bool IsFsInfoSector(const uint8_t* sector) {
  return LoadLe32(sector + fsinfo_field::kLeadSignature) == kFsInfoLeadSignature &&
         LoadLe32(sector + fsinfo_field::kStructureSignature) == kFsInfoStructureSignature &&
         LoadLe32(sector + fsinfo_field::kTrailSignature) == kFsInfoTrailSignature;
}

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The geometry the boot sector describes, or false when it is not a consistent FAT
// volume that fits `sourceSectors`.
bool ReadGeometry(const uint8_t* boot, uint32_t sourceSectors, FatGeometry* out) {
  using namespace boot_field;
  FatGeometry g;
  g.bytesPerSector = LoadLe16(boot + kBytesPerSector);
  g.sectorsPerCluster = boot[kSectorsPerCluster];
  g.reservedSectors = LoadLe16(boot + kReservedSectors);
  g.numberOfFats = boot[kNumberOfFats];
  g.rootEntries = LoadLe16(boot + kRootEntries);
  const uint32_t total16 = LoadLe16(boot + kTotalSectors16);
  const uint32_t fat16 = LoadLe16(boot + kFatSectors16);
  g.totalSectors = total16 != 0 ? total16 : LoadLe32(boot + kTotalSectors32);
  g.fatSectors = fat16 != 0 ? fat16 : LoadLe32(boot + kFatSectors32);

  // Everything below the sector source works in 512-byte units.
  if (g.bytesPerSector != kSectorBytes) return false;
  if (!IsPowerOfTwo(g.sectorsPerCluster) || g.sectorsPerCluster > 128) return false;
  if (g.reservedSectors == 0 || g.numberOfFats == 0 || g.fatSectors == 0) return false;
  if (g.totalSectors == 0) return false;

  const bool fat32Layout = fat16 == 0;
  if (fat32Layout != (g.rootEntries == 0)) return false;
  g.rootDirSectors = (g.rootEntries * 32 + g.bytesPerSector - 1) / g.bytesPerSector;
  const uint64_t dataStart =
      uint64_t(g.reservedSectors) + uint64_t(g.numberOfFats) * g.fatSectors + g.rootDirSectors;
  // The FATs and the fixed root must be there in full; data clusters may be cut off.
  if (dataStart >= g.totalSectors || dataStart >= sourceSectors) return false;
  g.firstDataSector = uint32_t(dataStart);
  g.rootDirFirstSector = g.reservedSectors + g.numberOfFats * g.fatSectors;
  const uint64_t clusters = (g.totalSectors - dataStart) / g.sectorsPerCluster;
  if (clusters == 0) return false;
  g.fatType = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
  // The kind the boot sector declares and the kind the cluster count gives must agree.
  if ((g.fatType == 32) != fat32Layout) return false;
  if (g.fatType == 32 && clusters > 0x0FFFFFF5u) return false;
  g.dataClusterCount = uint32_t(clusters);
  const uint64_t held = (std::min(g.totalSectors, sourceSectors) - dataStart) / g.sectorsPerCluster;
  if (held == 0) return false;
  g.heldClusterCount = uint32_t(held);

  const uint64_t entries = clusters + 2;
  const uint64_t fatBytesNeeded =
      g.fatType == 12 ? (entries * 3 + 1) / 2 : entries * (g.fatType / 8);
  if (uint64_t(g.fatSectors) * g.bytesPerSector < fatBytesNeeded) return false;

  if (g.fatType == 32) {
    g.rootCluster = LoadLe32(boot + kRootCluster);
    if (g.rootCluster < 2 || g.rootCluster - 2 >= g.heldClusterCount) return false;
    g.fsInfoSector = LoadLe16(boot + kFsInfoSector);
    if (g.fsInfoSector >= g.reservedSectors) g.fsInfoSector = 0;  // 0xFFFF too: none
  }
  *out = g;
  return true;
}

}  // namespace

VolumeFiles::~VolumeFiles() = default;

FatVolume::~FatVolume() {
  if (files_) files_->VolumeClosing(!readOnly_);
  if (table_ && !readOnly_) FlushFsInfo();
  files_.reset();
  table_.reset();
  ownedSource_.reset();
}

void FatVolume::SetOwnedSource(std::unique_ptr<IRawVespVolume> source) {
  ownedSource_ = std::move(source);
}

std::unique_ptr<IRawVespVolume> FatVolume::TakeOwnedSource() {
  // Counters go out while the source is still there.
  if (table_ && !readOnly_) FlushFsInfo();
  return std::move(ownedSource_);
}

bool FatVolume::IsEndOfChainValue(uint32_t value) const {
  switch (geo_.fatType) {
    case 12:
      return value >= 0x0FF8u && value <= 0x0FFFu;
    case 16:
      return value >= 0xFFF8u && value <= 0xFFFFu;
    default:
      return value >= 0x0FFFFFF8u && value <= 0x0FFFFFFFu;
  }
}

bool FatVolume::ReadEntry(uint32_t n, uint32_t* value) {
  *value = table_->GetEntry(n);
  if (!table_->IoFailed()) return true;
  table_->ClearIoFailure();
  lastError_ = kFatIoError;
  return false;
}

bool FatVolume::NextInChain(uint32_t n, uint32_t* next) {
  *next = 0;
  uint32_t value = 0;
  if (!ReadEntry(n, &value)) return false;
  if (IsEndOfChainValue(value)) {
    *next = endOfChain_;
    return true;
  }
  if (IsDataCluster(value)) {
    *next = value;
    return true;
  }
  lastError_ = kFatCorrupt;
  return false;
}

uint32_t FatVolume::FindFreeRun(uint32_t wanted, uint32_t* length) {
  *length = 0;
  const uint32_t last = geo_.heldClusterCount + 1;
  uint32_t start = NextFree();
  if (start < 2 || start > last) start = 2;
  if (wanted == 0) wanted = 1;
  // Up from the hint, then from the start of the data area up to the hint.
  for (int pass = 0; pass < 2; ++pass) {
    const uint32_t from = pass == 0 ? start : 2;
    const uint32_t to = pass == 0 ? last : start - 1;
    for (uint32_t n = from; n <= to && n >= from; ++n) {
      uint32_t v = 0;
      if (!ReadEntry(n, &v)) return 0;
      if (v != 0) continue;
      uint32_t run = 1;
      while (run < wanted && n + run <= last) {
        uint32_t next = 0;
        if (!ReadEntry(n + run, &next)) return 0;
        if (next != 0) break;
        ++run;
      }
      *length = run;
      return n;
    }
    if (start == 2) break;
  }
  lastError_ = kFatVolumeFull;
  return 0;
}

bool FatVolume::CommitRun(uint32_t first, uint32_t length, uint32_t previous) {
  table_->SetRun(first, length, endOfChain_);
  if (!table_->IoFailed() && previous != 0) table_->SetEntry(previous, first);
  if (table_->IoFailed()) {
    // A run written only in part (several FAT sectors) is taken back whole, and so is
    // one that could not be linked: no copy of the FAT keeps a cluster that no chain
    // reaches.
    table_->ClearIoFailure();
    table_->ClearRun(first, length);
    table_->ClearIoFailure();
    lastError_ = kFatIoError;
    return false;
  }
  const uint32_t next = first + length > geo_.heldClusterCount + 1 ? 2 : first + length;
  SetNextFree(next);
  const uint32_t free = StoredFreeCount();
  if (free != kUnknownCount) SetFreeCount(free >= length ? free - length : kUnknownCount);
  return true;
}

bool FatVolume::EndChainAt(uint32_t n) {
  table_->SetEntry(n, endOfChain_);
  if (!table_->IoFailed()) return true;
  table_->ClearIoFailure();
  lastError_ = kFatIoError;
  return false;
}

uint32_t FatVolume::AllocateCluster(uint32_t previous) {
  uint32_t length = 0;
  const uint32_t cluster = FindFreeRun(1, &length);
  if (cluster == 0) return 0;
  std::vector<uint8_t> zeros(ClusterSize(), 0);
  // Zero-filled first, then marked as an end, then linked: a crash leaves at worst a
  // lost cluster, never a chain into stale bytes.
  if (!WriteCluster(cluster, zeros.data())) return 0;
  if (!CommitRun(cluster, 1, previous)) return 0;
  return cluster;
}

FatErrorCode FatVolume::CollectChain(uint32_t first, std::vector<uint32_t>* clusters) {
  ChainGuard guard;
  const uint32_t limit = geo_.dataClusterCount + 2;
  for (uint32_t n = first;;) {
    if (!IsDataCluster(n) || !guard.Admit(n, clusters->data(), clusters->size(), limit))
      return kFatCorrupt;
    uint32_t e = 0;
    if (!ReadEntry(n, &e)) return kFatIoError;
    if (e == 0) return kFatCorrupt;  // a free link inside a chain
    clusters->push_back(n);
    if (IsEndOfChainValue(e)) return kFatOk;
    n = e;
  }
}

bool FatVolume::FreeClusters(std::vector<uint32_t> clusters) {
  if (clusters.empty()) return true;
  // In order of their numbers, so every FAT sector is written once.
  std::sort(clusters.begin(), clusters.end());
  clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
  uint32_t freed = 0;
  for (size_t i = 0; i < clusters.size();) {
    size_t j = i + 1;
    while (j < clusters.size() && clusters[j] == clusters[j - 1] + 1) ++j;
    table_->ClearRun(clusters[i], uint32_t(j - i));
    if (table_->IoFailed()) {
      table_->ClearIoFailure();
      NoteLostClusters(kFatIoError);
      return false;
    }
    i = j;
  }
  // Clusters past the end of a cut-off volume come back to the FAT but are no free space.
  for (const uint32_t n : clusters) freed += n - 2 < geo_.heldClusterCount ? 1 : 0;
  if (clusters.front() < NextFree()) SetNextFree(clusters.front());
  const uint32_t free = StoredFreeCount();
  if (free != kUnknownCount)
    SetFreeCount(free + freed > geo_.heldClusterCount ? kUnknownCount : free + freed);
  return true;
}

void FatVolume::NoteLostClusters(int32_t code) {
  lastError_ = code;
  SetFreeCount(kUnknownCount);  // counted again when next needed
}

bool FatVolume::FreeChain(uint32_t first) {
  // The whole chain is read first (a loop ends at its first repeated cluster), then its
  // clusters go back in runs.
  std::vector<uint32_t> clusters;
  const FatErrorCode walk = CollectChain(first, &clusters);
  if (walk == kFatIoError) return false;
  if (!FreeClusters(std::move(clusters))) return false;
  if (walk != kFatOk) {
    NoteLostClusters(walk);
    return false;
  }
  return true;
}

bool FatVolume::WriteCluster(uint32_t n, const void* data) {
  if (!IsDataCluster(n) || !WriteSectors(SectorOfCluster(n), geo_.sectorsPerCluster, data)) {
    lastError_ = kFatIoError;
    return false;
  }
  return true;
}

uint32_t FatVolume::StoredFreeCount() const {
  return fsInfoValid_ ? LoadLe32(fsInfo_.data() + kFsInfoFreeCount) : memFreeCount_;
}

uint32_t FatVolume::CountFree(uint32_t* lowestFree) {
  *lowestFree = 0;
  uint32_t count = 0;
  const uint32_t last = geo_.heldClusterCount + 1;
  if (geo_.fatType == 12) {
    for (uint32_t n = 2; n <= last; ++n) {
      if (table_->GetEntry(n) == 0) {
        if (*lowestFree == 0) *lowestFree = n;
        ++count;
      }
    }
    return count;
  }
  // Straight from the medium in large reads; the cache is write-through, so the medium
  // is current.
  const uint32_t width = geo_.fatType / 8;
  const uint32_t perSector = geo_.bytesPerSector / width;
  const uint32_t sectorsNeeded = uint32_t((uint64_t(last) + 1 + perSector - 1) / perSector);
  std::vector<uint8_t> chunk(size_t(kScanSectors) * geo_.bytesPerSector);
  for (uint32_t s = 0; s < sectorsNeeded; s += kScanSectors) {
    const uint32_t take = std::min(kScanSectors, sectorsNeeded - s);
    if (!ReadSectors(uint64_t(geo_.reservedSectors) + s, take, chunk.data())) {
      lastError_ = kFatIoError;
      return kUnknownCount;
    }
    const uint64_t firstEntry = uint64_t(s) * perSector;
    for (uint32_t i = 0; i < take * perSector; ++i) {
      const uint64_t n = firstEntry + i;
      if (n < 2 || n > last) continue;
      const uint8_t* at = chunk.data() + size_t(i) * width;
      const uint32_t v = width == 2 ? LoadLe16(at) : (LoadLe32(at) & 0x0FFFFFFFu);
      if (v == 0) {
        if (*lowestFree == 0) *lowestFree = uint32_t(n);
        ++count;
      }
    }
  }
  return count;
}

uint32_t FatVolume::FreeCount() {
  uint32_t count = StoredFreeCount();
  if (count == kUnknownCount || count > geo_.heldClusterCount) {
    uint32_t lowest = 0;
    count = CountFree(&lowest);
    if (count == kUnknownCount) return 0;
    SetFreeCount(count);
    if (lowest != 0) SetNextFree(lowest);
  }
  return count;
}

uint32_t FatVolume::NextFree() const {
  return fsInfoValid_ ? LoadLe32(fsInfo_.data() + kFsInfoNextFree) : memNextFree_;
}

void FatVolume::SetFreeCount(uint32_t v) {
  if (!fsInfoValid_) {
    memFreeCount_ = v;
    return;
  }
  if (LoadLe32(fsInfo_.data() + kFsInfoFreeCount) != v) {
    StoreLe32(fsInfo_.data() + kFsInfoFreeCount, v);
    fsInfoDirty_ = true;
  }
}

void FatVolume::SetNextFree(uint32_t v) {
  if (!fsInfoValid_) {
    memNextFree_ = v;
    return;
  }
  if (LoadLe32(fsInfo_.data() + kFsInfoNextFree) != v) {
    StoreLe32(fsInfo_.data() + kFsInfoNextFree, v);
    fsInfoDirty_ = true;
  }
}

bool FatVolume::FlushFsInfo() {
  if (!fsInfoValid_ || !fsInfoDirty_) return true;
  if (!WriteMetaSector(geo_.fsInfoSector, fsInfo_.data())) {
    lastError_ = kFatIoError;
    return false;
  }
  fsInfoDirty_ = false;
  return true;
}

bool FatVolume::RefreshFsInfo() {
  uint32_t lowest = 0;
  const uint32_t count = CountFree(&lowest);
  if (count == kUnknownCount) return false;
  SetFreeCount(count);
  SetNextFree(lowest == 0 ? 2 : lowest);
  if (!fsInfoValid_) return false;
  return FlushFsInfo();
}

uint64_t FatVolume::FreeBytes() { return uint64_t(FreeCount()) * ClusterSize(); }

bool FatVolume::FsInfoValues(uint32_t* freeCount, uint32_t* nextFree) {
  if (!fsInfoValid_) return false;
  if (freeCount) *freeCount = LoadLe32(fsInfo_.data() + kFsInfoFreeCount);
  if (nextFree) *nextFree = LoadLe32(fsInfo_.data() + kFsInfoNextFree);
  return true;
}

const uint8_t* FatVolume::CachedSector(uint32_t sector) {
  if (sector >= geo_.totalSectors) {
    lastError_ = kFatIoError;
    return nullptr;
  }
  if (const uint8_t* held = cache_->Find(sector)) return held;
  uint8_t* slot = cache_->Claim(sector);
  if (!source_->ReadSectors(sector, 1, slot)) {
    cache_->Drop(sector);
    lastError_ = kFatIoError;
    return nullptr;
  }
  return slot;
}

bool FatVolume::WriteMetaSector(uint32_t sector, const void* data) {
  if (readOnly_ || sector >= geo_.totalSectors) return false;
  if (!source_->WriteSectors(sector, 1, data)) {
    cache_->Drop(sector);
    // What a failed write left there is not known: folder names are read again.
    if (names_) names_->Clear();
    return false;
  }
  uint8_t* slot = cache_->Claim(sector);
  if (slot != data) std::memcpy(slot, data, kSectorBytes);
  return true;
}

bool FatVolume::ReadSectors(uint64_t first, uint64_t count, void* buffer) {
  if (count == 0) return true;
  if (first > geo_.totalSectors || count > geo_.totalSectors - first) return false;
  return source_->ReadSectors(uint32_t(first), uint32_t(count), buffer);
}

bool FatVolume::WriteSectors(uint64_t first, uint64_t count, const void* buffer) {
  if (count == 0) return true;
  if (readOnly_ || first > geo_.totalSectors || count > geo_.totalSectors - first) return false;
  const bool ok = source_->WriteSectors(uint32_t(first), uint32_t(count), buffer);
  // Keep cached copies of the written sectors current (or drop them on failure).
  cache_->Refresh(first, count, static_cast<const uint8_t*>(buffer), ok);
  if (!ok && names_) names_->Clear();
  return ok;
}

void FatVolume::SetNames(std::unique_ptr<FolderNames> names) { names_ = std::move(names); }

std::unique_ptr<FolderNames> FatVolume::TakeNames() { return std::move(names_); }

void FatVolume::NoteRawWrite(uint64_t first, uint64_t count) {
  lastEntryPlace_ = EntryPlace{};
  if (names_) names_->Clear();
  auto overlaps = [&](uint64_t start, uint64_t length) {
    return first < start + length && start < first + count;
  };
  if (overlaps(0, 1)) {
    std::array<uint8_t, 512> boot{};
    if (source_->ReadSectors(0, 1, boot.data())) bootSector_ = boot;
  }
  if (geo_.fsInfoSector != 0 && overlaps(geo_.fsInfoSector, 1)) {
    std::array<uint8_t, 512> info{};
    fsInfoValid_ =
        source_->ReadSectors(geo_.fsInfoSector, 1, info.data()) && IsFsInfoSector(info.data());
    fsInfo_ = fsInfoValid_ ? info : std::array<uint8_t, 512>{};
    fsInfoDirty_ = false;
    if (!fsInfoValid_) {
      memFreeCount_ = kUnknownCount;
      memNextFree_ = 2;
    }
  }
  if (overlaps(geo_.reservedSectors, uint64_t(geo_.numberOfFats) * geo_.fatSectors)) {
    table_->Reload();
    table_->ClearIoFailure();
    if (!fsInfoValid_) memFreeCount_ = kUnknownCount;  // counted again when next needed
    if (files_) files_->FatChanged();
  }
}

std::unique_ptr<FatVolume> MountFatVolume(IRawVespVolume* source) {
  if (!source) return nullptr;
  if (source->BytesPerSector() != kSectorBytes) return nullptr;
  std::array<uint8_t, 512> boot{};
  if (!source->ReadSectors(0, 1, boot.data())) return nullptr;
  FatGeometry geo;
  if (!ReadGeometry(boot.data(), source->SectorCount(), &geo)) return nullptr;

  std::unique_ptr<FatVolume> volume(new FatVolume());
  volume->source_ = source;
  volume->readOnly_ = source->IsReadOnly();
  volume->bootSector_ = boot;
  volume->geo_ = geo;
  volume->endOfChain_ = geo.fatType == 12 ? 0x0FFFu : geo.fatType == 16 ? 0xFFFFu : 0x0FFFFFFFu;
  volume->cache_ = std::make_unique<MetadataCache>(geo.totalSectors);

  if (geo.fatType == 32 && geo.fsInfoSector != 0) {
    std::array<uint8_t, 512> info{};
    if (source->ReadSectors(geo.fsInfoSector, 1, info.data()) && IsFsInfoSector(info.data())) {
      volume->fsInfo_ = info;
      volume->fsInfoValid_ = true;
    }
  }
  volume->table_ = MakeFatTable(*volume, geo.fatType);
  if (!volume->table_) return nullptr;

  if (geo.fatType != 32) {
    uint32_t lowest = 0;
    const uint32_t count = volume->CountFree(&lowest);
    if (count == kUnknownCount) return nullptr;
    volume->memFreeCount_ = count;
    volume->memNextFree_ = lowest == 0 ? 2 : lowest;
  } else {
    // An unknown or impossible count is recounted when first needed; a hint outside
    // the data area starts the search at its beginning.
    const uint32_t hint = volume->NextFree();
    if (hint < 2 || hint > geo.heldClusterCount + 1) volume->SetNextFree(2);
    // A stored count covers clusters that are not there: counted again when needed.
    if (geo.heldClusterCount < geo.dataClusterCount) volume->SetFreeCount(kUnknownCount);
  }
  // A volume cut off by the end of its container is served for what it holds, and says
  // so once: its last error reads as a disk I/O error until the next failure replaces it.
  volume->lastError_ = geo.heldClusterCount < geo.dataClusterCount ? kFatIoError : 0;
  return volume;
}

}  // namespace vesp::raw
