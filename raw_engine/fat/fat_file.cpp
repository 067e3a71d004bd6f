/*
 * Keeps one shared FileCore per directory entry in the volume's OpenFileTable, so every CFile
 * handle of an entry sees the same chain, size and entry location. A handle registers itself when
 * it is built. When it is destroyed it writes its size and unregisters, and the last handle of a
 * core gives back reserved clusters, frees an unlinked chain and drops the core. When a write
 * gives an empty file its first cluster, the link waits until the write ends, so the link and the
 * size go into the entry in one write. VolumeClosing settles and detaches the handles, and
 * FatChanged makes every core walk its chain again.
 */
#include "raw_engine/fat/fat_file.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"

namespace VespRawDetail {

using vesp::platform::StoreLe16;
using vesp::platform::StoreLe32;

OpenFileTable& OpenFileTable::Of(FatVolume& volume) {
  // The table is created on first use; Find then casts the volume's Files() back to it.
  if (volume.Files() == nullptr) volume.SetFiles(std::make_unique<OpenFileTable>(volume));
  return *Find(volume);
}

std::shared_ptr<FileCore> OpenFileTable::CoreFor(const DirEntry& entry) {
  // An empty locator never matches, so each such entry gets a core of its own. Detached and
  // unlinked cores are skipped, so a new entry in the same slot gets a fresh core.
  if (!entry.locator.IsEmpty()) {
    for (const auto& core : cores_) {
      if (!core->detached && !core->unlinked && core->locator == entry.locator) return core;
    }
  }
  auto core = std::make_shared<FileCore>();
  // The limit is one past the highest data cluster number, since data clusters run 2..count+1.
  core->Reset(entry.FirstCluster(), volume_.DataClusterCount() + 2);
  core->size = entry.Size();
  // The recorded size starts equal to the size, so FlushSize writes nothing until the size
  // changes.
  core->recordedSize = entry.Size();
  core->locator = entry.locator;
  cores_.push_back(core);
  return core;
}

void OpenFileTable::ReleaseCore(const std::shared_ptr<FileCore>& core) {
  cores_.erase(std::remove(cores_.begin(), cores_.end(), core), cores_.end());
}

FileCore* OpenFileTable::OpenCore(const EntryLocator& at) const {
  for (const auto& core : cores_) {
    if (!core->detached && !core->unlinked && core->locator == at) return core.get();
  }
  return nullptr;
}

void OpenFileTable::FreeUnlinked(FileCore& core) {
  if (!core.unlinked || core.clusters.empty()) return;
  const uint32_t first = core.clusters[0];
  // The chain and size are cleared before the chain is freed, so a second call returns early
  // instead of freeing the same chain twice.
  core.clusters.clear();
  core.size = 0;
  volume_.FreeChain(first);
  volume_.FlushFsInfo();
}

void OpenFileTable::Register(CFile* file) { files_.push_back(file); }

void OpenFileTable::Unregister(CFile* file) {
  files_.erase(std::remove(files_.begin(), files_.end(), file), files_.end());
}

void OpenFileTable::VolumeClosing(bool writable) {
  // Files still open keep what was written to them.
  if (writable) {
    for (CFile* file : files_) {
      file->FlushSize();
      file->GiveBackReserve();
    }
    for (const auto& core : cores_) FreeUnlinked(*core);
  }
  // This runs whether or not the volume is writable: with volume_ null, the handles' destructors
  // and calls no longer touch the volume.
  for (CFile* file : files_) file->DetachFromVolume();
  cores_.clear();
  files_.clear();
}

void OpenFileTable::FatChanged() {
  // Chains of open files are walked again from their first cluster.
  for (const auto& core : cores_) {
    const uint32_t firstCluster = core->clusters.empty() ? 0 : core->clusters[0];
    core->Reset(firstCluster, volume_.DataClusterCount() + 2);
  }
}

CFile::CFile(FatVolume& volume, uint32_t flags, const DirEntry& entry)
    : CStream(volume, flags, OpenFileTable::Of(volume).CoreFor(entry)) {
  // state_ is the core handed to CStream; the cast recovers its FileCore type.
  core_ = std::static_pointer_cast<FileCore>(state_);
  ++core_->handles;
  OpenFileTable::Of(volume).Register(this);
}

CFile::~CFile() {
  if (volume_) {
    // The free-space counters are a hint: they go out with the volume's next flush or
    // its closing, not with every file.
    FlushSize();
    OpenFileTable& table = OpenFileTable::Of(*volume_);
    table.Unregister(this);
    // handles counts the CFile objects on this core, so only the last one to close settles it.
    if (--core_->handles == 0) {
      if (!volume_->IsReadOnly()) GiveBackReserve();
      if (!volume_->IsReadOnly()) table.FreeUnlinked(*core_);
      table.ReleaseCore(core_);
    }
  }
}

uint32_t CFile::Read(void* buffer, uint32_t count) {
  const EntryPoint call(volume_);
  if (core_->detached) {
    if (volume_) volume_->SetLastError(kFatNotFound);
    return 0;
  }
  return CStream::Read(buffer, count);
}

bool CFile::Write(const void* buffer, uint32_t count) {
  const EntryPoint call(volume_);
  if (core_->detached) {
    if (volume_) volume_->SetLastError(kFatNotFound);
    return false;
  }
  writing_ = true;
  const bool ok = CStream::Write(buffer, count);
  writing_ = false;
  // pendingLink_ is set by OnFirstClusterAllocated during the write. It is cleared before linking
  // so a later write does not link it again.
  if (pendingLink_ == 0) return ok;
  const uint32_t first = pendingLink_;
  pendingLink_ = 0;
  if (WriteFirstCluster(first, true)) return ok;
  // No entry reaches the chain: it goes back, and the file is empty as it was. The
  // entry's write said why it failed.
  const int32_t cause = volume_->LastError();
  volume_->FreeChain(first);
  ResetChain(0);
  size_ = 0;
  NoteDataChanged();
  volume_->SetLastError(cause);
  return false;
}

bool CFile::WriteFirstCluster(uint32_t cluster, bool withSize) {
  // Both halves of the cluster number in one write of the entry's sector: bytes 20 to 27,
  // with the write time between them as the sector holds it now, and bytes 28 to 31 (the
  // size) with them when asked.
  const EntryLocator& at = core_->locator;
  const EntryLocator from{at.byteOffset + entry_field::kClusterHigh, at.sectorSize, 0};
  const uint8_t* sector =
      from.Sector() <= 0xFFFFFFFFu ? volume_->CachedSector(uint32_t(from.Sector())) : nullptr;
  if (!sector) {
    volume_->SetLastError(kFatIoError);
    return false;
  }
  constexpr uint32_t kSpan = entry_field::kSize + 4 - entry_field::kClusterHigh;
  // With the size this spans bytes 20..31 (12 bytes); without it, bytes 20..27 (8 bytes).
  const uint32_t span = withSize ? kSpan : entry_field::kClusterLow + 2 - entry_field::kClusterHigh;
  uint8_t bytes[kSpan];
  // The current bytes are copied first, so the write time lying between the two cluster halves is
  // written back unchanged.
  std::memcpy(bytes, sector + from.OffsetInSector(), span);
  StoreLe16(bytes, uint16_t(cluster >> 16));
  StoreLe16(bytes + (entry_field::kClusterLow - entry_field::kClusterHigh), uint16_t(cluster));
  if (withSize) StoreLe32(bytes + (entry_field::kSize - entry_field::kClusterHigh), core_->size);
  if (!WriteEntryBytes(*volume_, from, bytes, span)) return false;
  if (withSize) core_->recordedSize = core_->size;
  return true;
}

bool CFile::OnFirstClusterAllocated(uint32_t cluster) {
  if (core_->unlinked) return true;  // no entry to point at it
  // Inside a Write, a nonzero first cluster waits for the write to end. A cluster of 0 (the chain
  // was emptied) is written at once.
  if (writing_ && cluster != 0) {
    pendingLink_ = cluster;
    return true;
  }
  return WriteFirstCluster(cluster, false);
}

bool CFile::FlushSize() {
  const EntryPoint call(volume_);
  // With no volume, a detached or unlinked entry, or an unchanged size, there is nothing to write,
  // and the call succeeds.
  if (!volume_ || core_->detached || core_->unlinked || core_->size == core_->recordedSize)
    return true;
  uint8_t bytes[4];
  StoreLe32(bytes, core_->size);
  const EntryLocator& at = core_->locator;
  if (!WriteEntryBytes(*volume_, EntryLocator{at.byteOffset + entry_field::kSize, at.sectorSize, 0},
                       bytes, 4)) {
    return false;
  }
  core_->recordedSize = core_->size;
  return true;
}

bool CFile::Truncate() {
  const EntryPoint call(volume_);
  if (core_->detached || !volume_) {
    if (volume_) volume_->SetLastError(kFatNotFound);
    return false;
  }
  if (!CutChain()) return false;
  // An unlinked file has no entry to write, so only the recorded size follows.
  if (core_->unlinked) {
    core_->recordedSize = size_;
    volume_->FlushFsInfo();
    return true;
  }
  uint8_t bytes[4];
  StoreLe32(bytes, size_);
  const EntryLocator& at = core_->locator;
  if (!WriteEntryBytes(*volume_, EntryLocator{at.byteOffset + entry_field::kSize, at.sectorSize, 0},
                       bytes, 4)) {
    return false;
  }
  core_->recordedSize = size_;
  volume_->FlushFsInfo();
  return true;
}

bool CFile::Reserve(uint32_t end) {
  const EntryPoint call(volume_);
  if (core_->detached || !volume_) {
    if (volume_) volume_->SetLastError(kFatNotFound);
    return false;
  }
  // When end is within the size, the chain already covers those bytes.
  if (end <= size_) return true;
  core_->reserved = true;
  // (end - 1) >> shift is the index of the last cluster needed: with 4096-byte clusters (shift
  // 12), an end of 5000 gives index 1, which is two clusters.
  const bool ok = EnsureChain((end - 1) >> volume_->ClusterShift(), true);
  volume_->FlushFsInfo();
  return ok;
}

void CFile::GiveBackReserve() {
  if (!core_->reserved || core_->detached || core_->unlinked || !volume_) return;
  core_->reserved = false;
  const EntryPoint call(volume_);
  const uint32_t position = Position();
  // The position is moved to the size so that CutChain cuts there, and it is put back afterwards.
  // FSInfo is flushed only when the cut succeeded.
  SetPosition(size_);
  if (CutChain()) volume_->FlushFsInfo();
  SetPosition(position);
}

uint32_t SeekFile(CFile& file, int32_t offset, uint32_t origin) {
  const uint32_t old = file.Position();
  const int64_t size = file.GetSize();
  int64_t target;
  switch (origin) {
    case 0:
      target = offset;
      break;
    case 1:
      // A positive offset counts back from the end: size 1000 with offset 200 gives 800.
      target = size - int64_t(offset);
      break;
    case 2:
      target = int64_t(old) + offset;
      break;
    default:
      if (file.Volume()) file.Volume()->SetLastError(kFatInvalidArgument);
      return old;
  }
  // A seek never goes past the end: offset -50 from the start gives 0, and offset 5000 on a
  // 1000-byte file gives 1000.
  target = std::clamp<int64_t>(target, 0, size);
  file.SetPosition(uint32_t(target));
  return old;
}

}  // namespace VespRawDetail
