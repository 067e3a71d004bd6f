// The mounted FAT12/16/32 volume: geometry checked against the sector source, the FAT
// and the FSInfo counters, the clean-shutdown flag, cluster allocation and freeing, and a
// write-through cache of FAT and folder sectors. Everything else of the FAT layer reaches
// sectors only here.
//
// How the FAT layer reports failure, one way per stage:
// - The table (fat_table.h) answers values as stored and raises its sticky `IoFailed()`
//   flag when a FAT sector cannot be read or written, so that a change of many entries is
//   tested once. An entry outside the table reads as the width's bad-cluster mark with no
//   flag: to its callers that is a corrupt chain, never an I/O failure. Only this volume
//   looks at the flag; it clears it and turns it into a cause.
// - The volume and every stage above it (streams, files, lookup, find, volume_ops) answer
//   false, or a value that cannot be a result (cluster 0, -1, null, an empty locator), and
//   leave one `FatErrorCode` (fat_codes.h) in the volume's last error: the cause, set
//   where the failure was found (a full folder, a missing folder, a full volume, a write
//   to a read-only volume, a failed sector). A stage that calls another keeps the cause
//   that one left and adds its own only where the inner stage left none (`CauseScope`).
//   Success never clears it. Each entry point of the layer (what a caller outside it
//   calls: the volume operations, lookup and creation of entries, a file's reads and
//   writes) opens an `EntryPoint`: the call starts with a clean cause, and `CallCause()`
//   tells afterwards what that call alone left (0 for none), while the last error keeps
//   the earlier code where the call left none. A value that may legitimately be anything comes back
//   through a pointer beside a bool (`NextInChain`). The one walk whose callers go on
//   after a failure (`CollectChain`: a corrupt chain is still freed as far as it goes)
//   answers the code.
// - A stream's Read answers a count; `HadError()` tells a failed read from the plain end
//   of the data, and the code is in the volume as everywhere else.
// - A mount that is refused says why in a `MountRefusal`, the geometry rule included.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "raw_engine/fat/fat_codes.h"
#include "raw_engine/fat/fat_geometry.h"
#include "raw_engine/fat/fat_table.h"
#include "raw_engine/fat/metadata_cache.h"
#include "raw_engine/include/IRawVespVolume.h"

namespace VespRawDetail {

// The first cluster by which streams open the fixed FAT12/16 root directory region.
constexpr uint32_t RootDirCluster = 0xF0000000u;

class FatVolume;
struct MountRefusal;

// Runs one stage's step and keeps the cause the step leaves: `Fail` adds the stage's own
// code only when the step left none, and when the step succeeded the code from before
// it is back (success never clears the last error).
class CauseScope {
 public:
  explicit CauseScope(FatVolume& volume);
  ~CauseScope();
  CauseScope(const CauseScope&) = delete;
  CauseScope& operator=(const CauseScope&) = delete;
  void Fail(int32_t code);

 private:
  FatVolume& volume_;
  int32_t earlier_;
};

// Opens an entry point of the FAT layer (see the top of this file). Nested entry points
// nest as CauseScope does; the outermost one's cause is what CallCause() gives. A null
// volume (a file whose volume has gone) is no call.
class EntryPoint {
 public:
  explicit EntryPoint(FatVolume* volume);
  explicit EntryPoint(FatVolume& volume) : EntryPoint(&volume) {}
  ~EntryPoint();
  EntryPoint(const EntryPoint&) = delete;
  EntryPoint& operator=(const EntryPoint&) = delete;
  // A success that clears the last error (a file made where there was none).
  void ClearLastError();

 private:
  FatVolume* volume_;
  int32_t earlier_ = 0;
};

// What the file stage keeps for a volume: its table of open files (fat_file.h). The volume
// holds it so that it lives exactly as long as the volume, and tells it what touches open
// files; it knows nothing else of them.
class VolumeFiles {
 public:
  virtual ~VolumeFiles();
  // The volume closes: files still open keep what was written to them (when `writable`)
  // and let go of the volume.
  virtual void VolumeClosing(bool writable) = 0;
  // Raw writes changed the FAT: the chains of open files are walked again.
  virtual void FatChanged() = 0;
};

class FolderNames;
struct ChainState;

class FatVolume final : public FatTableSectors {
 public:
  friend class EntryPoint;

  FatVolume(const FatVolume&) = delete;
  FatVolume& operator=(const FatVolume&) = delete;
  // Writes the sizes of files still open when they changed and detaches those files,
  // writes the FSInfo counters back, then deletes the owned source (if any).
  ~FatVolume();

  // --- source and ownership
  IRawVespVolume* Source() const { return source_; }
  void SetOwnedSource(std::unique_ptr<IRawVespVolume> source);
  // Hands the owned source back (for closing the volume before its source).
  std::unique_ptr<IRawVespVolume> TakeOwnedSource();
  bool IsReadOnly() const { return readOnly_; }

  // --- geometry
  const FatGeometry& Geometry() const override { return geo_; }
  // 12, 16 or 32, as tests and logs name it; what a width means is in Width().
  int FatType() const { return geo_.fatType; }
  // The geometry check admits only 512-byte sectors and a power of two of them per cluster:
  // a constant sector size and a cluster shift spare the folder walks their divisions.
  uint32_t BytesPerSector() const { return kSectorBytes; }
  uint32_t SectorsPerCluster() const { return geo_.sectorsPerCluster; }
  uint32_t ClusterSize() const { return geo_.sectorsPerCluster * kSectorBytes; }
  uint32_t ClusterShift() const { return uint32_t(std::countr_zero(ClusterSize())); }
  uint32_t DataClusterCount() const { return geo_.dataClusterCount; }
  uint32_t FirstDataSector() const { return geo_.firstDataSector; }
  uint32_t TotalSectors() const { return geo_.totalSectors; }
  // What the volume's FAT width stores and where (fat_table.h).
  const FatWidth& Width() const { return *width_; }
  uint32_t EndOfChain() const { return width_->endOfChain; }
  uint32_t RootFolderCluster() const {
    return width_->fixedRoot ? RootDirCluster : geo_.rootCluster;
  }
  bool IsDataCluster(uint32_t n) const { return n >= 2 && n - 2 < geo_.dataClusterCount; }
  // True for every value from the width's first end-of-chain marker up.
  bool IsEndOfChainValue(uint32_t value) const {
    return value >= width_->firstEndOfChain && value <= width_->endOfChain;
  }
  uint64_t SectorOfCluster(uint32_t n) const {
    return uint64_t(geo_.firstDataSector) + uint64_t(geo_.sectorsPerCluster) * (n - 2);
  }

  // --- last error (sticky: only the next failure replaces it)
  int32_t LastError() const { return lastError_; }
  void SetLastError(int32_t code) { lastError_ = code; }
  void ResetLastError() { lastError_ = 0; }
  // The cause the latest entry point left, 0 when it left none: what a caller that maps
  // causes to its own codes reads after a failure, never a code from an earlier call.
  int32_t CallCause() const { return callCause_; }
  // A write the volume refused or the source failed: read-only, or an I/O failure.
  void NoteWriteFailure() { lastError_ = readOnly_ ? kFatReadOnly : kFatIoError; }
  // The clean-shutdown flag said, or the boot sector's own mark said, that the volume
  // was not unmounted cleanly: its free clusters were counted at mount.
  bool WasUncleanAtMount() const { return uncleanAtMount_; }

  // --- FAT
  IFatTable& Table() { return *table_; }
  // The next cluster of `n`'s chain in `next`: the stored value when it is a data
  // cluster, EndOfChain() at the end. False (and `next` 0) for a free, bad or
  // out-of-range link (code 9) or a FAT sector that cannot be read (code 5).
  bool NextInChain(uint32_t n, uint32_t* next);
  // A new zero-filled cluster marked as the end of a chain, linked behind `previous`
  // (0: none). The link is written last. 0 on failure (code 8 full, 5 I/O).
  uint32_t AllocateCluster(uint32_t previous);
  // A run of up to `wanted` free clusters that follow each other on disk, starting from
  // the search hint and wrapping once. Returns its first cluster and length (0: full,
  // code 8). Nothing is marked yet: the caller writes the data, then `CommitRun`.
  uint32_t FindFreeRun(uint32_t wanted, uint32_t* length);
  // Marks a run found by `FindFreeRun` as a chain ending in end-of-chain, then links it
  // behind `previous` (0: none); updates the counters. False on I/O failure (code 5).
  bool CommitRun(uint32_t first, uint32_t length, uint32_t previous);
  // Marks `n` as the end of its chain. False on I/O failure (code 5).
  bool EndChainAt(uint32_t n);
  // Frees the chain from `first` on. A chain that breaks or loops stops with code 9
  // after the clusters before it were freed (the free count is then counted again).
  bool FreeChain(uint32_t first);
  // The clusters of the chain from `first`, each once, as far as it can be followed:
  // kFatOk at its end, kFatCorrupt at a loop or a link that is free, bad or out of range,
  // kFatIoError (code set) when a FAT sector cannot be read. Nothing is written.
  FatErrorCode CollectChain(uint32_t first, std::vector<uint32_t>* clusters);
  // Gives the clusters back (any order), every FAT sector written once. False on I/O
  // failure (code 5; the free count is then counted again).
  bool FreeClusters(std::vector<uint32_t> clusters);
  // Clusters may have been left allocated by a corrupt chain or a failed write: records
  // the code and has the free clusters counted again when next needed.
  void NoteLostClusters(int32_t code);
  // Writes one cluster of data at cluster `n`. Failure sets code 5.
  bool WriteCluster(uint32_t n, const void* data);

  // --- free-space counters (FSInfo when valid, else kept in memory)
  uint32_t FreeCount();  // recounted first when unknown
  uint32_t NextFree() const;
  void SetFreeCount(uint32_t v);
  void SetNextFree(uint32_t v);
  bool FlushFsInfo();
  // The medium is left as a clean unmount leaves it: FSInfo written with the true count,
  // then FAT[1]'s clean-shutdown bit set. The next write clears the bit again. False when
  // something could not be written (the volume then stays marked unclean).
  bool MarkClean();
  bool RefreshFsInfo();
  uint64_t FreeBytes();
  bool FsInfoValues(uint32_t* freeCount, uint32_t* nextFree);

  // --- sectors. Every range is checked in 64 bits against the volume.
  // Metadata (FAT and folder) sectors go through the write-through cache.
  const uint8_t* CachedSector(uint32_t sector) override;  // null on read failure (code 5)
  bool WriteMetaSector(uint32_t sector, const void* data) override;
  // The first change of the FAT marks the volume unclean before it reads what it changes.
  bool BeforeFatChange() override { return markedDirty_ || readOnly_ || MarkDirtyBeforeWrite(); }
  // Bulk data transfer, bypassing the cache but keeping cached copies current.
  bool ReadSectors(uint64_t first, uint64_t count, void* buffer) override;
  bool WriteSectors(uint64_t first, uint64_t count, const void* buffer) override;

  // --- a source that can write part of a sector (file bytes as if the whole sector were
  // written, when the rest of it is what the medium holds): a metadata sector whose old
  // bytes are cached then has only its changed 16-byte blocks written. None unless set.
  using SectorPartWriter = std::function<bool(uint32_t sector, uint32_t offset, uint32_t length,
                                              const uint8_t* sectorBytes)>;
  void SetSectorPartWriter(SectorPartWriter writer) { partWriter_ = std::move(writer); }

  // --- the table of files open on this volume (none until the first file opens)
  VolumeFiles* Files() const { return files_.get(); }
  void SetFiles(std::unique_ptr<VolumeFiles> files) { files_ = std::move(files); }

  // --- where the entry last found or made lies: the next lookup of a name reads that
  // entry from its sectors first, and the whole folder only when it is not the name.
  // It holds a place, never an entry's bytes; raw sector writes forget it.
  struct EntryPlace {
    uint32_t folderCluster = 0;  // 0: none
    uint32_t runStart = 0;       // folder position where the entry's slots begin
    uint32_t shortEntry = 0;     // folder position of its short entry
  };
  const EntryPlace& LastEntryPlace() const { return lastEntryPlace_; }
  void SetLastEntryPlace(const EntryPlace& place) { lastEntryPlace_ = place; }

  // --- names of folders held in memory (folder_names.h): only for a caller that alone
  // writes the volume; none unless set.
  FolderNames* Names() const { return names_.get(); }
  void SetNames(std::unique_ptr<FolderNames> names);
  std::unique_ptr<FolderNames> TakeNames();
  // The cluster chain kept with a folder whose names are held (none otherwise).
  std::shared_ptr<ChainState> HeldFolderChain(uint32_t firstCluster) const;

  // Raw sector writes went to sectors first .. first+count-1: what the volume holds of
  // them in memory (FAT, FSInfo, boot sector, chains of open files, folder names) is read
  // again.
  void NoteRawWrite(uint64_t first, uint64_t count);

 private:
  friend std::unique_ptr<FatVolume> MountFatVolume(IRawVespVolume* source, MountRefusal* refusal);
  FatVolume() = default;
  // Clears FAT[1]'s clean-shutdown bit (the width's; a width without one has nothing to
  // clear) before the first write (false: it could not be, and the write does not go
  // out). A clean close sets it again.
  bool MarkDirtyBeforeWrite();
  // Writes a metadata sector: only its changed blocks when the part writer is set and
  // the sector's old bytes are cached, else the whole sector.
  bool WriteChangedPart(uint32_t sector, const uint8_t* data);
  // True when the boot sector's state mark or the clean-shutdown bit says the volume was
  // not unmounted cleanly (also when FAT[1] cannot be read).
  bool LeftUnclean(const uint8_t* boot);

  uint32_t CountFree(uint32_t* lowestFree);
  // The FAT entry of `n`; false (code 5) when its sector cannot be read.
  bool ReadEntry(uint32_t n, uint32_t* value);
  uint32_t StoredFreeCount() const;

  IRawVespVolume* source_ = nullptr;
  std::unique_ptr<IRawVespVolume> ownedSource_;
  bool readOnly_ = false;
  std::array<uint8_t, 512> fsInfo_{};
  bool fsInfoValid_ = false;
  bool fsInfoDirty_ = false;
  bool uncleanAtMount_ = false;
  bool markedDirty_ = false;  // the medium says unclean, and this volume owes it the clean mark
  uint32_t memFreeCount_ = 0xFFFFFFFFu;
  uint32_t memNextFree_ = 2;
  int32_t lastError_ = 0;
  int32_t callCause_ = 0;  // set by EntryPoint
  FatGeometry geo_;
  const FatWidth* width_ = nullptr;  // the table's, known from the mount on
  std::unique_ptr<IFatTable> table_;

  std::unique_ptr<MetadataCache> cache_;
  std::unique_ptr<VolumeFiles> files_;
  EntryPlace lastEntryPlace_;
  std::unique_ptr<FolderNames> names_;
  SectorPartWriter partWriter_;
};

// Why a mount was refused: kFatInvalidArgument (no source, or not 512-byte sectors),
// kFatIoError (sector 0 or the FAT cannot be read), kFatBadGeometry with the rule that
// refused the boot sector.
struct MountRefusal {
  FatErrorCode cause = kFatOk;
  GeometryRule rule = GeometryRule::kNone;
};

// Mounts the FAT file system on `source` (not owned by the result; see SetOwnedSource).
// None when the source is missing, sector 0 cannot be read, or the boot sector does not
// describe a consistent FAT12/16/32 volume whose FATs and root the source holds; then
// `refusal` (when given) says why. A source shorter than the boot sector says mounts cut
// off: only its clusters are used. A volume that was not unmounted cleanly has its free
// clusters counted from the FAT, whatever FSInfo says.
std::unique_ptr<FatVolume> MountFatVolume(IRawVespVolume* source, MountRefusal* refusal = nullptr);

}  // namespace VespRawDetail
