#include "raw_engine/fat/fat_volume.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/byte_order.h"
#include "raw_engine/fat/boot_records.h"
#include "raw_engine/fat/chain_state.h"
#include "raw_engine/fat/folder_names.h"

namespace VespRawDetail {

using vesp::platform::LoadLe16;
using vesp::platform::LoadLe32;
using vesp::platform::StoreLe32;

namespace {

constexpr size_t kFsInfoFreeCount = fsinfo_field::kFreeClusters;
constexpr size_t kFsInfoNextFree = fsinfo_field::kNextFreeCluster;
constexpr uint32_t kUnknownCount = 0xFFFFFFFFu;
// Bit 0 of the boot sector's state byte: the volume is mounted (or was left so).
constexpr uint8_t kBootStateDirty = 0x01;

// All three signatures in place: the counters in it can be used.
bool IsFsInfoSector(const uint8_t* sector) {
  return LoadLe32(sector + fsinfo_field::kLeadSignature) == kFsInfoLeadSignature &&
         LoadLe32(sector + fsinfo_field::kStructureSignature) == kFsInfoStructureSignature &&
         LoadLe32(sector + fsinfo_field::kTrailSignature) == kFsInfoTrailSignature;
}

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The geometry the boot sector describes, or the rule it breaks when it is not a
// consistent FAT volume that fits `sourceSectors`.
GeometryRule ReadGeometry(const uint8_t* boot, uint32_t sourceSectors, FatGeometry* out) {
  using namespace boot_field;
  using enum GeometryRule;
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
  if (g.bytesPerSector != kSectorBytes) return kSectorSize;
  if (!IsPowerOfTwo(g.sectorsPerCluster) || g.sectorsPerCluster > 128) return kClusterSize;
  if (g.reservedSectors == 0 || g.numberOfFats == 0 || g.fatSectors == 0) return kMissingRegion;
  if (g.totalSectors == 0) return kNoSectors;

  const bool fat32Layout = fat16 == 0;
  if (fat32Layout != (g.rootEntries == 0)) return kLayoutKind;
  g.rootDirSectors = (g.rootEntries * 32 + g.bytesPerSector - 1) / g.bytesPerSector;
  const uint64_t dataStart =
      uint64_t(g.reservedSectors) + uint64_t(g.numberOfFats) * g.fatSectors + g.rootDirSectors;
  // The FATs and the fixed root must be there in full; data clusters may be cut off.
  if (dataStart >= g.totalSectors || dataStart >= sourceSectors) return kRegionsPastEnd;
  g.firstDataSector = uint32_t(dataStart);
  g.rootDirFirstSector = g.reservedSectors + g.numberOfFats * g.fatSectors;
  const uint64_t clusters = (g.totalSectors - dataStart) / g.sectorsPerCluster;
  if (clusters == 0) return kNoDataClusters;
  const FatWidth& width = FatWidthForClusters(clusters);
  g.fatType = width.bits;
  // The kind the boot sector declares and the kind the cluster count gives must agree.
  if (width.fixedRoot == fat32Layout) return kKindMismatch;
  if (clusters > width.maxClusters) return kTooManyClusters;
  g.dataClusterCount = uint32_t(clusters);
  const uint64_t held = (std::min(g.totalSectors, sourceSectors) - dataStart) / g.sectorsPerCluster;
  if (held == 0) return kNoHeldClusters;
  g.heldClusterCount = uint32_t(held);

  const uint64_t entries = clusters + 2;
  if (uint64_t(g.fatSectors) * g.bytesPerSector < width.FatBytes(entries)) return kFatTooSmall;

  if (!width.fixedRoot) {
    g.rootCluster = LoadLe32(boot + kRootCluster);
    if (g.rootCluster < 2 || g.rootCluster - 2 >= g.heldClusterCount) return kRootClusterOutside;
  }
  if (width.fsInfo) {
    g.fsInfoSector = LoadLe16(boot + kFsInfoSector);
    if (g.fsInfoSector >= g.reservedSectors) g.fsInfoSector = 0;  // 0xFFFF too: none
  }
  *out = g;
  return kNone;
}

}  // namespace

const char* GeometryRuleName(GeometryRule rule) {
  switch (rule) {
    case GeometryRule::kNone:
      return "none";
    case GeometryRule::kSectorSize:
      return "sector size";
    case GeometryRule::kClusterSize:
      return "cluster size";
    case GeometryRule::kMissingRegion:
      return "missing region";
    case GeometryRule::kNoSectors:
      return "no sectors";
    case GeometryRule::kLayoutKind:
      return "layout kind";
    case GeometryRule::kRegionsPastEnd:
      return "regions past the end";
    case GeometryRule::kNoDataClusters:
      return "no data clusters";
    case GeometryRule::kKindMismatch:
      return "kind mismatch";
    case GeometryRule::kTooManyClusters:
      return "too many clusters";
    case GeometryRule::kNoHeldClusters:
      return "no held clusters";
    case GeometryRule::kFatTooSmall:
      return "FAT too small";
    case GeometryRule::kRootClusterOutside:
      return "root cluster outside";
  }
  return "unknown";
}

CauseScope::CauseScope(FatVolume& volume) : volume_(volume), earlier_(volume.LastError()) {
  volume.ResetLastError();
}

CauseScope::~CauseScope() {
  if (volume_.LastError() == kFatOk) volume_.SetLastError(earlier_);
}

void CauseScope::Fail(int32_t code) {
  if (volume_.LastError() == kFatOk) volume_.SetLastError(code);
}

EntryPoint::EntryPoint(FatVolume* volume) : volume_(volume) {
  if (volume_ == nullptr) return;
  earlier_ = volume_->lastError_;
  volume_->lastError_ = kFatOk;
}

void EntryPoint::ClearLastError() {
  earlier_ = kFatOk;
  if (volume_ != nullptr) volume_->lastError_ = kFatOk;
}

EntryPoint::~EntryPoint() {
  if (volume_ == nullptr) return;
  volume_->callCause_ = volume_->lastError_;
  if (volume_->lastError_ == kFatOk) volume_->lastError_ = earlier_;
}

VolumeFiles::~VolumeFiles() = default;

FatVolume::~FatVolume() {
  if (files_) files_->VolumeClosing(!readOnly_);
  if (table_ && !readOnly_) MarkClean();
  files_.reset();
  table_.reset();
  ownedSource_.reset();
}

void FatVolume::SetOwnedSource(std::unique_ptr<IRawVespVolume> source) {
  ownedSource_ = std::move(source);
}

std::unique_ptr<IRawVespVolume> FatVolume::TakeOwnedSource() {
  // Counters and the clean mark go out while the source is still there.
  if (table_ && !readOnly_) MarkClean();
  return std::move(ownedSource_);
}

bool FatVolume::MarkDirtyBeforeWrite() {
  // Set first: the mark is itself a FAT write.
  markedDirty_ = true;
  if (!table_) return true;
  const uint32_t bit = width_->cleanShutdownBit;
  if (bit == 0) return true;
  const uint32_t value = table_->GetEntry(1);
  if (!table_->IoFailed() && (value & bit) != 0) table_->SetEntry(1, value & ~bit);
  if (!table_->IoFailed()) return true;
  // No write goes out before the mark: the next one tries again.
  table_->ClearIoFailure();
  markedDirty_ = false;
  return false;
}

bool FatVolume::LeftUnclean(const uint8_t* boot) {
  // The boot sector's own mark, as other systems set it while they have a volume mounted.
  const size_t extension = width_->bootExtension;
  if ((boot[extension + offsetof(BootExtension, reserved1)] & kBootStateDirty) != 0) return true;
  const uint32_t bit = width_->cleanShutdownBit;
  if (bit == 0) return false;
  // Straight from the medium: a look at the flag brings no FAT sector into the cache.
  std::array<uint8_t, 512> first{};
  if (!source_->ReadSectors(geo_.reservedSectors, 1, first.data())) return true;
  return (table_->EntryIn(first.data(), 1) & bit) == 0;
}

bool FatVolume::MarkClean() {
  if (readOnly_ || !table_) return false;
  // FSInfo leaves with the true count: one that became unknown is counted now (not on a
  // volume cut off by its container, whose count covers only what the container holds).
  if (fsInfoValid_ && markedDirty_ && geo_.heldClusterCount == geo_.dataClusterCount) FreeCount();
  if (!FlushFsInfo()) return false;
  if (!markedDirty_) return true;
  const uint32_t bit = width_->cleanShutdownBit;
  if (bit != 0) {
    const uint32_t value = table_->GetEntry(1);
    if (!table_->IoFailed() && (value & bit) == 0) table_->SetEntry(1, value | bit);
    if (table_->IoFailed()) {
      table_->ClearIoFailure();
      return false;
    }
  }
  markedDirty_ = false;
  return true;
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
    *next = width_->endOfChain;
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
  table_->SetRun(first, length, width_->endOfChain);
  if (!table_->IoFailed() && previous != 0) table_->SetEntry(previous, first);
  if (table_->IoFailed()) {
    // A run written only in part (several FAT sectors) is taken back whole, and so is
    // one that could not be linked: no copy of the FAT keeps a cluster that no chain
    // reaches.
    table_->ClearIoFailure();
    table_->ClearRun(first, length);
    table_->ClearIoFailure();
    NoteWriteFailure();
    return false;
  }
  const uint32_t next = first + length > geo_.heldClusterCount + 1 ? 2 : first + length;
  SetNextFree(next);
  const uint32_t free = StoredFreeCount();
  if (free != kUnknownCount) SetFreeCount(free >= length ? free - length : kUnknownCount);
  return true;
}

bool FatVolume::EndChainAt(uint32_t n) {
  table_->SetEntry(n, width_->endOfChain);
  if (!table_->IoFailed()) return true;
  table_->ClearIoFailure();
  NoteWriteFailure();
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
      NoteLostClusters(readOnly_ ? kFatReadOnly : kFatIoError);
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
  if (!IsDataCluster(n)) {
    lastError_ = kFatIoError;
    return false;
  }
  if (!WriteSectors(SectorOfCluster(n), geo_.sectorsPerCluster, data)) {
    NoteWriteFailure();
    return false;
  }
  return true;
}

uint32_t FatVolume::StoredFreeCount() const {
  return fsInfoValid_ ? LoadLe32(fsInfo_.data() + kFsInfoFreeCount) : memFreeCount_;
}

uint32_t FatVolume::CountFree(uint32_t* lowestFree) {
  const uint32_t count = table_->CountFree(geo_.heldClusterCount + 1, lowestFree);
  if (count == kUnknownCount) {
    table_->ClearIoFailure();
    lastError_ = kFatIoError;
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
    NoteWriteFailure();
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

bool FatVolume::WriteChangedPart(uint32_t sector, const uint8_t* data) {
  const uint8_t* held = partWriter_ ? cache_->Find(sector) : nullptr;
  if (held == nullptr || held == data) return source_->WriteSectors(sector, 1, data);
  // An entry or a FAT value changes a few blocks of its sector; the others keep the bytes
  // the medium holds for them.
  constexpr uint32_t kBlock = 16;
  uint32_t first = 0, end = kSectorBytes;
  while (first < end && std::memcmp(held + first, data + first, kBlock) == 0) first += kBlock;
  if (first == end) return true;  // nothing in it changes
  while (std::memcmp(held + end - kBlock, data + end - kBlock, kBlock) == 0) end -= kBlock;
  return partWriter_(sector, first, end - first, data);
}

bool FatVolume::WriteMetaSector(uint32_t sector, const void* data) {
  if (readOnly_ || sector >= geo_.totalSectors) return false;
  // FAT changes were marked before they read their sectors (BeforeFatChange); this
  // first write is of another sector.
  if (!markedDirty_ && !MarkDirtyBeforeWrite()) return false;
  if (!WriteChangedPart(sector, static_cast<const uint8_t*>(data))) {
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
  if (!markedDirty_ && !MarkDirtyBeforeWrite()) return false;
  const bool ok = source_->WriteSectors(uint32_t(first), uint32_t(count), buffer);
  // Keep cached copies of the written sectors current (or drop them on failure).
  cache_->Refresh(first, count, static_cast<const uint8_t*>(buffer), ok);
  if (!ok && names_) names_->Clear();
  return ok;
}

void FatVolume::SetNames(std::unique_ptr<FolderNames> names) { names_ = std::move(names); }

std::unique_ptr<FolderNames> FatVolume::TakeNames() { return std::move(names_); }

std::shared_ptr<ChainState> FatVolume::HeldFolderChain(uint32_t firstCluster) const {
  return names_ ? names_->ChainOf(firstCluster) : nullptr;
}

void FatVolume::NoteRawWrite(uint64_t first, uint64_t count) {
  lastEntryPlace_ = EntryPlace{};
  if (names_) names_->Clear();
  auto overlaps = [&](uint64_t start, uint64_t length) {
    return first < start + length && start < first + count;
  };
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

std::unique_ptr<FatVolume> MountFatVolume(IRawVespVolume* source, MountRefusal* refusal) {
  MountRefusal ignored;
  MountRefusal& why = refusal != nullptr ? *refusal : ignored;
  why = MountRefusal{};
  if (!source || source->BytesPerSector() != kSectorBytes) {
    why.cause = kFatInvalidArgument;
    return nullptr;
  }
  std::array<uint8_t, 512> boot{};
  if (!source->ReadSectors(0, 1, boot.data())) {
    why.cause = kFatIoError;
    return nullptr;
  }
  FatGeometry geo;
  why.rule = ReadGeometry(boot.data(), source->SectorCount(), &geo);
  if (why.rule != GeometryRule::kNone) {
    why.cause = kFatBadGeometry;
    return nullptr;
  }

  std::unique_ptr<FatVolume> volume(new FatVolume());
  volume->source_ = source;
  volume->readOnly_ = source->IsReadOnly();
  volume->geo_ = geo;
  const FatWidth& width = FatWidthOf(geo.fatType);
  volume->width_ = &width;
  volume->cache_ = std::make_unique<MetadataCache>(geo.totalSectors);

  if (width.fsInfo && geo.fsInfoSector != 0) {
    std::array<uint8_t, 512> info{};
    if (source->ReadSectors(geo.fsInfoSector, 1, info.data()) && IsFsInfoSector(info.data())) {
      volume->fsInfo_ = info;
      volume->fsInfoValid_ = true;
    }
  }
  volume->table_ = MakeFatTable(*volume, width);
  if (!volume->table_) {
    why.cause = kFatIoError;
    return nullptr;
  }
  volume->uncleanAtMount_ = volume->LeftUnclean(boot.data());
  // Its count is made true below and written with FSInfo: a clean close may mark it clean.
  volume->markedDirty_ = volume->uncleanAtMount_ && !volume->readOnly_;

  if (!width.fsInfo || volume->uncleanAtMount_) {
    // A width without FSInfo keeps no count on the medium; a volume left unclean keeps
    // one that the writes since it was last stored have made wrong.
    uint32_t lowest = 0;
    const uint32_t count = volume->CountFree(&lowest);
    if (count == kUnknownCount) {
      why.cause = kFatIoError;
      return nullptr;
    }
    volume->SetFreeCount(count);
    volume->SetNextFree(lowest == 0 ? 2 : lowest);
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

}  // namespace VespRawDetail
