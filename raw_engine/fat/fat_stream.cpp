#include "raw_engine/fat/fat_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/secure_memory.h"
#include "raw_engine/fat/fat_volume.h"

namespace VespRawDetail {

IFatStream::~IFatStream() = default;

namespace {

// Folder bytes sector by sector through the volume's cache, up to `end`. `sectorAt(p, s)`
// names in s the volume sector that holds the byte at p; false ends the folder there.
template <class SectorAt>
uint32_t ReadThroughCache(FatVolume& volume, uint32_t& position, uint32_t end, uint8_t* out,
                          uint32_t count, bool& failed, SectorAt sectorAt) {
  const uint32_t bps = volume.BytesPerSector();
  uint32_t done = 0;
  uint64_t sector = 0;
  while (done < count && position < end && sectorAt(position, sector)) {
    const uint8_t* bytes = volume.CachedSector(uint32_t(sector));
    if (!bytes) {
      failed = true;
      break;
    }
    const uint32_t take = std::min({count - done, bps - position % bps, end - position});
    std::memcpy(out + done, bytes + position % bps, take);
    done += take;
    position += take;
  }
  return done;
}

// The same for writing: each sector is read, patched and written back through the cache.
template <class SectorAt>
bool WriteThroughCache(FatVolume& volume, uint32_t& position, const uint8_t* in, uint32_t count,
                       SectorAt sectorAt) {
  const uint32_t bps = volume.BytesPerSector();
  uint8_t sector[kSectorBytes];
  const vesp::platform::ScopedWipe wipeSector(sector, sizeof sector);
  uint32_t done = 0;
  uint64_t number = 0;
  while (done < count) {
    if (!sectorAt(position, number)) return false;
    const uint8_t* current = volume.CachedSector(uint32_t(number));
    if (!current) return false;
    std::memcpy(sector, current, bps);
    const uint32_t take = std::min(count - done, bps - position % bps);
    std::memcpy(sector + position % bps, in + done, take);
    if (!volume.WriteMetaSector(uint32_t(number), sector)) {
      volume.NoteWriteFailure();
      return false;
    }
    done += take;
    position += take;
  }
  return true;
}

}  // namespace

EntryLocator FatStreamBase::Locate(uint32_t offset) {
  const EntryLocator at = LocateAt(position_ + offset);
  if (at.IsEmpty() && volume_) volume_->SetLastError(kFatChainMismatch);
  return at;
}

uint32_t FatStreamBase::NextSlotRun(const uint8_t** slots) {
  const uint32_t start = position_;
  const uint8_t* first = NextSlot();
  if (!first) return 0;
  const uint32_t bps = volume_->BytesPerSector();
  const uint32_t count =
      std::min((bps - start % bps) / kEntryBytes, (SlotEnd() - start) / kEntryBytes);
  position_ = start + count * kEntryBytes;
  *slots = first;
  return count;
}

// ---------------------------------------------------------------- cluster chains

CStream::CStream(FatVolume& volume, uint32_t flags, uint32_t firstCluster, uint32_t size)
    : FatStreamBase(volume, flags),
      state_(std::make_shared<ChainState>()),
      chain_(state_->clusters),
      chainComplete_(state_->complete),
      size_(state_->size),
      isFolder_(size == kNoSize) {
  size_ = size;
  ResetChain(firstCluster);
}

CStream::CStream(FatVolume& volume, uint32_t flags, std::shared_ptr<ChainState> state, bool folder)
    : FatStreamBase(volume, flags),
      state_(std::move(state)),
      chain_(state_->clusters),
      chainComplete_(state_->complete),
      size_(state_->size),
      isFolder_(folder) {}

CStream::~CStream() = default;

uint32_t CStream::ClusterLimit() const { return volume_ ? volume_->DataClusterCount() + 2 : 0; }

void CStream::ResetChain(uint32_t firstCluster) {
  state_->Reset(firstCluster, ClusterLimit());
  bufferedIndex_ = 0xFFFFFFFFu;
  lastSectorIndex_ = 0xFFFFFFFFu;
}

void CStream::AppendCluster(uint32_t cluster) {
  state_->guard.Admit(cluster, chain_.data(), chain_.size(), ClusterLimit());
  chain_.push_back(cluster);
}

void CStream::NoteDataChanged(uint32_t bufferIndex) {
  ++state_->generation;
  bufferedIndex_ = bufferIndex;
  bufferedGeneration_ = state_->generation;
}

bool CStream::EnsureChain(uint32_t index, bool grow) {
  if (!volume_) return false;
  // The first cluster comes from an entry on disk: it must name a data cluster before
  // any sector number is made from it.
  if (!chain_.empty() && !volume_->IsDataCluster(chain_[0])) {
    volume_->SetLastError(kFatCorrupt);
    failed_ = true;
    return false;
  }
  if (index < chain_.size()) return true;
  if (chain_.empty()) {
    if (!grow) return false;
    const uint32_t first = volume_->AllocateCluster(0);
    if (first == 0 || !OnFirstClusterAllocated(first)) return false;
    AppendCluster(first);
    chainComplete_ = true;
    ++state_->generation;
  }
  while (chain_.size() <= index) {
    if (chainComplete_ && isFolder_ && LinkedPastEnd()) chainComplete_ = false;
    if (chainComplete_) {
      if (!grow) return false;
      const uint32_t next = volume_->AllocateCluster(chain_.back());
      if (next == 0) return false;
      AppendCluster(next);
      ++state_->generation;
      continue;
    }
    uint32_t next = 0;
    if (!volume_->NextInChain(chain_.back(), &next)) {
      failed_ = true;
      return false;
    }
    if (next == volume_->EndOfChain()) {
      chainComplete_ = true;
      continue;
    }
    // A chain that comes back to a cluster it passed loops.
    if (!state_->guard.Admit(next, chain_.data(), chain_.size(), ClusterLimit())) {
      volume_->SetLastError(kFatCorrupt);
      failed_ = true;
      return false;
    }
    chain_.push_back(next);
  }
  return true;
}

bool CStream::LinkedPastEnd() {
  // A folder's chain is kept with the folder and shared by its streams; a stream opened on
  // a chain of its own before may have grown the folder since. Its end is read again
  // before the chain is taken to end there (quietly: a link that cannot be read leaves
  // the end as it was).
  const int32_t before = volume_->LastError();
  uint32_t next = 0;
  const bool linked = volume_->NextInChain(chain_.back(), &next) && next != volume_->EndOfChain();
  volume_->SetLastError(before);
  return linked;
}

uint32_t CStream::SetPosition(uint32_t position) {
  position_ = (!isFolder_ && position > size_) ? size_ : position;
  bufferedIndex_ = 0xFFFFFFFFu;
  return position_;
}

EntryLocator CStream::LocateAt(uint32_t position) {
  EntryLocator at;
  if (!volume_) return at;
  at.sectorSize = volume_->BytesPerSector();
  if (position / at.sectorSize == lastSectorIndex_) {
    at.byteOffset = lastSectorNumber_ * at.sectorSize + position % at.sectorSize;
    return at;
  }
  const uint32_t cs = volume_->ClusterSize();
  if (!EnsureChain(position / cs, false)) return at;
  const uint32_t within = position % cs;
  at.byteOffset =
      uint64_t(volume_->BytesPerSector()) * volume_->SectorOfCluster(chain_[position / cs]) +
      within;
  return at;
}

uint32_t CStream::Read(void* buffer, uint32_t count) {
  if (count == 0 || !volume_) return 0;
  uint32_t done = 0;
  if (IsFolder()) {
    done = ReadFolder(static_cast<uint8_t*>(buffer), count);
  } else {
    ReadFile(static_cast<uint8_t*>(buffer), count, &done);
  }
  return done;
}

bool CStream::Write(const void* buffer, uint32_t count) {
  if (count == 0 || !volume_) return false;
  const bool ok = IsFolder() ? WriteFolder(static_cast<const uint8_t*>(buffer), count)
                             : WriteFile(static_cast<const uint8_t*>(buffer), count);
  // The free-space counters are a hint: they go out when the file closes or the volume
  // is flushed or closed, not with every write.
  return ok;
}

// Folders: sector by sector through the volume's cache. Reading stops at the end of the
// chain (never grows it) and at the largest size a folder may have.
uint32_t CStream::ReadFolder(uint8_t* out, uint32_t count) {
  return ReadThroughCache(
      *volume_, position_, kMaxFolderBytes, out, count, failed_,
      [this](uint32_t p, uint64_t& sector) { return FolderSectorAt(p, false, sector); });
}

bool CStream::FolderSectorAt(uint32_t position, bool grow, uint64_t& sector) {
  const uint32_t cs = volume_->ClusterSize();
  const uint32_t index = position / cs;
  if (!EnsureChain(index, grow)) return false;
  sector = volume_->SectorOfCluster(chain_[index]) + (position % cs) / volume_->BytesPerSector();
  return true;
}

const uint8_t* CStream::NextSlot() {
  if (!volume_ || !IsFolder() || position_ % kEntryBytes != 0 || position_ >= kMaxFolderBytes) {
    return nullptr;
  }
  const uint32_t bps = volume_->BytesPerSector();
  const uint32_t sectorIndex = position_ / bps;
  if (sectorIndex != lastSectorIndex_) {
    const uint32_t shift = volume_->ClusterShift();
    const uint32_t index = position_ >> shift;
    if (!EnsureChain(index, false)) return nullptr;
    lastSectorNumber_ =
        volume_->SectorOfCluster(chain_[index]) + (position_ & ((1u << shift) - 1)) / bps;
    lastSectorIndex_ = sectorIndex;
  }
  const uint8_t* bytes = volume_->CachedSector(uint32_t(lastSectorNumber_));
  if (!bytes) {
    failed_ = true;
    return nullptr;
  }
  const uint32_t within = position_ % bps;
  position_ += kEntryBytes;
  return bytes + within;
}

bool CStream::ReachSlots(uint64_t end) {
  if (!volume_ || !IsFolder() || end > kMaxFolderBytes) {
    if (volume_) volume_->SetLastError(kFatFolderFull);
    return false;
  }
  return end == 0 || EnsureChain(uint32_t((end - 1) / volume_->ClusterSize()), true);
}

bool CStream::WriteFolder(const uint8_t* in, uint32_t count) {
  if (uint64_t(position_) + count > kMaxFolderBytes) return false;
  return WriteThroughCache(*volume_, position_, in, count, [this](uint32_t p, uint64_t& sector) {
    return FolderSectorAt(p, true, sector);
  });
}

// Files: whole clusters move straight between the caller's buffer and the medium, one
// source call per run of clusters that follow each other on disk; partial clusters go
// through the cluster buffer.
bool CStream::ReadFile(uint8_t* out, uint32_t count, uint32_t* done) {
  *done = 0;
  if (position_ >= size_) return true;
  count = std::min(count, size_ - position_);
  const uint32_t cs = volume_->ClusterSize();
  const uint32_t spc = volume_->SectorsPerCluster();
  while (count > 0) {
    const uint32_t index = position_ / cs;
    const uint32_t within = position_ % cs;
    if (!EnsureChain(index, false)) {
      if (!failed_) volume_->SetLastError(kFatChainMismatch);
      return false;
    }
    if (within != 0 || count < cs) {
      if (!BufferHolds(index)) {
        clusterBuffer_.resize(cs);
        if (!volume_->ReadSectors(volume_->SectorOfCluster(chain_[index]), spc,
                                  clusterBuffer_.data())) {
          volume_->SetLastError(kFatIoError);
          bufferedIndex_ = 0xFFFFFFFFu;
          return false;
        }
        bufferedIndex_ = index;
        bufferedGeneration_ = state_->generation;
      }
      const uint32_t take = std::min(count, cs - within);
      std::memcpy(out, clusterBuffer_.data() + within, take);
      out += take, position_ += take, count -= take, *done += take;
      continue;
    }
    const uint32_t whole = count / cs;
    EnsureChain(index + whole - 1, false);  // as far as the chain goes
    if (failed_) return false;
    uint32_t run = 1;
    while (run < whole && index + run < chain_.size() &&
           chain_[index + run] == chain_[index + run - 1] + 1)
      ++run;
    if (!volume_->ReadSectors(volume_->SectorOfCluster(chain_[index]), uint64_t(run) * spc, out)) {
      volume_->SetLastError(kFatIoError);
      return false;
    }
    const uint32_t bytes = run * cs;
    out += bytes, position_ += bytes, count -= bytes, *done += bytes;
  }
  return true;
}

bool CStream::GrowChainBy(uint32_t clusters, const uint8_t* data) {
  const uint32_t cs = volume_->ClusterSize();
  std::vector<uint8_t> zeros;
  while (clusters > 0) {
    uint32_t length = 0;
    const uint32_t first = volume_->FindFreeRun(clusters, &length);
    if (first == 0) return false;
    // The data first, then the FAT marks, then the link from the chain (or the entry).
    const uint8_t* bytes = data;
    if (!bytes) {
      zeros.assign(size_t(length) * cs, 0);
      bytes = zeros.data();
    }
    if (!volume_->WriteSectors(volume_->SectorOfCluster(first),
                               uint64_t(length) * volume_->SectorsPerCluster(), bytes)) {
      volume_->NoteWriteFailure();
      return false;
    }
    const uint32_t previous = chain_.empty() ? 0 : chain_.back();
    if (!volume_->CommitRun(first, length, previous)) return false;
    if (previous == 0 && !OnFirstClusterAllocated(first)) {
      volume_->FreeChain(first);
      return false;
    }
    for (uint32_t k = 0; k < length; ++k) AppendCluster(first + k);
    chainComplete_ = true;
    ++state_->generation;
    clusters -= length;
    if (data) data += size_t(length) * cs;
  }
  return true;
}

bool CStream::ZeroFillUpToPosition() {
  // Another handle of the file cut it below this one's position: the bytes between the
  // new end and the position read as zeros, as after a seek past the end.
  const uint32_t target = position_;
  position_ = size_;
  const std::vector<uint8_t> zeros(std::min<uint32_t>(target - size_, 1u << 20), 0);
  while (position_ < target) {
    if (!WriteFile(zeros.data(), std::min<uint32_t>(target - position_, uint32_t(zeros.size()))))
      return false;
  }
  return true;
}

bool CStream::WritePartialCluster(uint32_t index, bool exists, const uint8_t* in, uint32_t take) {
  const uint32_t cs = volume_->ClusterSize();
  const uint32_t within = position_ % cs;
  if (!BufferHolds(index)) {
    clusterBuffer_.assign(cs, 0);
    // Bytes of the cluster that the file already holds are kept.
    if (exists && uint64_t(index) * cs < size_ &&
        !volume_->ReadSectors(volume_->SectorOfCluster(chain_[index]), volume_->SectorsPerCluster(),
                              clusterBuffer_.data())) {
      volume_->SetLastError(kFatIoError);
      bufferedIndex_ = 0xFFFFFFFFu;
      return false;
    }
  }
  std::memcpy(clusterBuffer_.data() + within, in, take);
  const bool written = exists ? volume_->WriteCluster(chain_[index], clusterBuffer_.data())
                              : GrowChainBy(1, clusterBuffer_.data());
  if (!written) {
    NoteDataChanged();
    return false;
  }
  position_ += take;
  if (position_ > size_) size_ = position_;
  NoteDataChanged(index);
  return true;
}

bool CStream::WriteWholeClusters(uint32_t index, bool exists, const uint8_t* in, uint32_t whole,
                                 uint32_t* written) {
  NoteDataChanged();
  uint32_t run = whole;
  if (exists) {
    EnsureChain(index + whole - 1, false);  // as far as the chain goes
    if (failed_) return false;
    run = 1;
    while (run < whole && index + run < chain_.size() &&
           chain_[index + run] == chain_[index + run - 1] + 1)
      ++run;
    if (!volume_->WriteSectors(volume_->SectorOfCluster(chain_[index]),
                               uint64_t(run) * volume_->SectorsPerCluster(), in)) {
      volume_->NoteWriteFailure();
      return false;
    }
  } else {
    const size_t before = chain_.size();
    if (!GrowChainBy(run, in)) {
      // The runs linked before the volume ran out hold the caller's bytes: the size takes
      // them in, so that size and chain agree.
      const uint32_t appended = uint32_t(chain_.size() - before);
      position_ += appended * volume_->ClusterSize();
      if (position_ > size_) size_ = position_;
      *written = appended * volume_->ClusterSize();
      return false;
    }
  }
  position_ += run * volume_->ClusterSize();
  if (position_ > size_) size_ = position_;
  *written = run * volume_->ClusterSize();
  return true;
}

bool CStream::WriteFile(const uint8_t* in, uint32_t count) {
  if (position_ > size_ && !ZeroFillUpToPosition()) return false;
  bool capped = false;
  if (uint64_t(position_) + count > 0xFFFFFFFFull) {  // a FAT file ends at 4 GiB - 1
    count = 0xFFFFFFFFu - position_;
    capped = true;
  }
  const uint32_t cs = volume_->ClusterSize();
  while (count > 0) {
    const uint32_t index = position_ / cs;
    const uint32_t within = position_ % cs;
    const bool exists = EnsureChain(index, false);
    if (!exists && (failed_ || !chainComplete_)) return false;
    if (!exists && index != chain_.size()) {  // the chain ends before the size does
      volume_->SetLastError(kFatChainMismatch);
      return false;
    }
    uint32_t done = 0;
    if (within != 0 || count < cs) {
      done = std::min(count, cs - within);
      if (!WritePartialCluster(index, exists, in, done)) return false;
    } else if (!WriteWholeClusters(index, exists, in, count / cs, &done)) {
      return false;
    }
    in += done, count -= done;
  }
  if (capped) {
    volume_->SetLastError(kFatVolumeFull);
    return false;
  }
  return true;
}

bool CStream::CutChain() {
  if (!volume_ || IsFolder()) return false;
  if (position_ > size_) position_ = size_;
  const uint32_t cs = volume_->ClusterSize();
  const uint32_t keep = uint32_t((uint64_t(position_) + cs - 1) / cs);
  NoteDataChanged();
  // Every link is read before anything is written.
  int32_t tailError = 0;
  while (!chainComplete_) {
    if (EnsureChain(uint32_t(chain_.size()), false) || chainComplete_) continue;
    // A walk that stops short has left its reason in the volume: code 5 or 9.
    if (volume_->LastError() != kFatCorrupt || chain_.size() < keep) return false;
    tailError = kFatCorrupt;  // the clusters behind the break are not the file's
    break;
  }
  failed_ = false;
  if (!chain_.empty() && !volume_->IsDataCluster(chain_[0])) {
    volume_->SetLastError(kFatCorrupt);
    return false;
  }
  if (chain_.size() < keep) {  // the chain ends before the size does
    volume_->SetLastError(kFatChainMismatch);
    return false;
  }
  std::vector<uint32_t> tail(chain_.begin() + keep, chain_.end());
  if (keep == 0) {
    // An empty file owns no cluster: the entry lets go first, then the chain is freed.
    if (!chain_.empty() && !OnFirstClusterAllocated(0)) return false;
    ResetChain(0);
  } else if (!tail.empty() || tailError != 0) {
    // The new end is written before the tail is given back.
    if (!volume_->EndChainAt(chain_[keep - 1])) return false;
    chain_.resize(keep);
    chainComplete_ = true;
    state_->guard.Rebuild(chain_, ClusterLimit());
  }
  size_ = position_;
  // From here on the cut is done; what cannot be given back is left for a recount.
  if (!volume_->FreeClusters(tail)) return true;
  if (tailError != 0) volume_->NoteLostClusters(tailError);
  return true;
}

// ---------------------------------------------------------------- fixed root region

CRawStream::CRawStream(FatVolume& volume, uint32_t flags)
    : FatStreamBase(volume, flags),
      firstSector_(volume.Geometry().rootDirFirstSector),
      size_(volume.Geometry().rootDirSectors * volume.BytesPerSector()) {}

uint32_t CRawStream::Read(void* buffer, uint32_t count) {
  return ReadThroughCache(*volume_, position_, size_, static_cast<uint8_t*>(buffer), count, failed_,
                          [this](uint32_t p, uint64_t& sector) { return RootSectorAt(p, sector); });
}

bool CRawStream::RootSectorAt(uint32_t position, uint64_t& sector) const {
  sector = firstSector_ + position / volume_->BytesPerSector();
  return true;
}

bool CRawStream::Write(const void* buffer, uint32_t count) {
  if (count == 0) return true;
  if (uint64_t(position_) + count > size_) return false;  // the fixed root never grows
  return WriteThroughCache(
      *volume_, position_, static_cast<const uint8_t*>(buffer), count,
      [this](uint32_t p, uint64_t& sector) { return RootSectorAt(p, sector); });
}

const uint8_t* CRawStream::NextSlot() {
  if (position_ % kEntryBytes != 0 || position_ + kEntryBytes > size_) return nullptr;
  const uint32_t bps = volume_->BytesPerSector();
  const uint8_t* bytes = volume_->CachedSector(firstSector_ + position_ / bps);
  if (!bytes) {
    failed_ = true;
    return nullptr;
  }
  const uint8_t* slot = bytes + position_ % bps;
  position_ += kEntryBytes;
  return slot;
}

bool CRawStream::ReachSlots(uint64_t end) {
  if (end <= size_) return true;
  volume_->SetLastError(kFatFolderFull);
  return false;
}

uint32_t CRawStream::SetPosition(uint32_t position) {
  position_ = std::min(position, size_);
  return position_;
}

EntryLocator CRawStream::LocateAt(uint32_t position) {
  EntryLocator at;
  at.sectorSize = volume_->BytesPerSector();
  if (position >= size_) return at;
  at.byteOffset = uint64_t(at.sectorSize) * (firstSector_ + position / at.sectorSize) +
                  position % at.sectorSize;
  return at;
}

std::unique_ptr<IFatStream> OpenClusterStream(FatVolume& volume, uint32_t flags,
                                              uint32_t firstCluster) {
  if (firstCluster == RootDirCluster && volume.Width().fixedRoot)
    return std::make_unique<CRawStream>(volume, flags);
  // A folder the volume holds the names of keeps its chain with them: a stream on it
  // reaches any of its entries without walking the FAT from the folder's first cluster.
  if (std::shared_ptr<ChainState> held = volume.HeldFolderChain(firstCluster))
    return std::make_unique<CStream>(volume, flags, std::move(held), true);
  return std::make_unique<CStream>(volume, flags, firstCluster, kNoSize);
}

// ---------------------------------------------------------------- raw sectors

namespace {

// Sectors of a raw request read whole; false with the I/O error noted when they cannot be.
bool ReadRawSectors(FatVolume& volume, uint64_t first, uint64_t count, uint8_t* out) {
  if (volume.ReadSectors(first, count, out)) return true;
  volume.SetLastError(kFatIoError);
  return false;
}

}  // namespace

uint32_t ReadRawBytes(FatVolume& volume, uint32_t firstSector, uint32_t sectorCount, void* buffer,
                      uint32_t bufferBytes) {
  const uint32_t bps = volume.BytesPerSector();
  const uint64_t bytes = std::min<uint64_t>(uint64_t(sectorCount) * bps, bufferBytes);
  const uint64_t whole = bytes / bps;
  auto* out = static_cast<uint8_t*>(buffer);
  if (!ReadRawSectors(volume, firstSector, whole, out)) return 0;
  const uint32_t rest = uint32_t(bytes - whole * bps);
  if (rest > 0) {
    uint8_t sector[kSectorBytes];
    const vesp::platform::ScopedWipe wipeSector(sector, sizeof sector);
    if (!ReadRawSectors(volume, firstSector + whole, 1, sector)) return uint32_t(whole * bps);
    std::memcpy(out + whole * bps, sector, rest);
  }
  return uint32_t(bytes);
}

uint32_t WriteRawBytes(FatVolume& volume, uint32_t firstSector, uint32_t sectorCount,
                       const void* buffer, uint32_t bufferBytes) {
  const uint32_t bps = volume.BytesPerSector();
  const uint64_t bytes = std::min<uint64_t>(uint64_t(sectorCount) * bps, bufferBytes);
  const uint64_t whole = bytes / bps;
  const auto* in = static_cast<const uint8_t*>(buffer);
  const bool wholeWritten = volume.WriteSectors(firstSector, whole, in);
  // Even a failed write may have changed some of the sectors.
  volume.NoteRawWrite(firstSector, whole + (bytes > whole * bps ? 1 : 0));
  if (!wholeWritten) {
    volume.SetLastError(kFatIoError);
    return 0;
  }
  const uint32_t rest = uint32_t(bytes - whole * bps);
  if (rest > 0) {
    uint8_t sector[kSectorBytes];
    const vesp::platform::ScopedWipe wipeSector(sector, sizeof sector);
    if (!ReadRawSectors(volume, firstSector + whole, 1, sector)) return uint32_t(whole * bps);
    std::memcpy(sector, in + whole * bps, rest);
    const bool written = volume.WriteSectors(uint64_t(firstSector) + whole, 1, sector);
    volume.NoteRawWrite(uint64_t(firstSector) + whole, 1);
    if (!written) {
      volume.SetLastError(kFatIoError);
      return uint32_t(whole * bps);
    }
  }
  return uint32_t(bytes);
}

}  // namespace VespRawDetail
