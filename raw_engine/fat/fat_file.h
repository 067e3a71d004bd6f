// An open file: a cluster stream that keeps its directory entry's first cluster and size
// up to date, follows its entry when it is renamed or moved, and fails once its entry is
// deleted. Seeking and truncating. The volume's table of open files.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "raw_engine/fat/dir_entry.h"
#include "raw_engine/fat/fat_stream.h"
#include "raw_engine/fat/fat_volume.h"

namespace VespRawDetail {

// The largest size a FAT file can have.
constexpr uint32_t kMaxFileSize = 0xFFFFFFFFu;

// What all open handles of one entry share: its chain and size (ChainState), where its
// entry lies, the size last written into that entry, and whether the entry is gone. The
// volume's file table keeps one per entry while any handle of it is open.
struct FileCore : ChainState {
  EntryLocator locator;
  uint32_t recordedSize = 0;
  bool detached = false;  // the entry was deleted: the handles fail
  // The entry was deleted while the table keeps deleted open files: the handles go on
  // with the chain, which is given back when the last of them closes.
  bool unlinked = false;
  // Clusters were taken beyond the size (Reserve): the chain is cut back to the size when
  // the last handle closes, since a chain longer than its file is no consistent volume.
  bool reserved = false;
  uint32_t handles = 0;
};

class CFile : public CStream {
 public:
  // Shares the core of any other open handle of the same entry.
  CFile(FatVolume& volume, uint32_t flags, const DirEntry& entry);
  // Writes the size into the entry when it changed.
  ~CFile() override;

  uint32_t Read(void* buffer, uint32_t count) override;
  bool Write(const void* buffer, uint32_t count) override;

  const EntryLocator& Locator() const { return core_->locator; }
  bool IsDetached() const { return core_->detached; }
  // The entry is gone but the file lives on until its last handle closes.
  bool IsUnlinked() const { return core_->unlinked; }
  FileCore& Core() { return *core_; }
  // Called by the volume when it closes before its files.
  void DetachFromVolume() { volume_ = nullptr; }
  // Writes the size into the entry now (when it changed).
  bool FlushSize();
  // Ends the file at the position (size 0 gives its clusters back), writes the entry.
  bool Truncate();
  // Takes the clusters the first `end` bytes need without changing the size; they serve
  // later writes, and what is left unused goes back when the last handle closes.
  bool Reserve(uint32_t end);
  // Cuts a chain that Reserve made longer back to the size.
  void GiveBackReserve();

 private:
  bool OnFirstClusterAllocated(uint32_t cluster) override;
  // Writes the first cluster into the entry, and the size with it when asked. The first
  // cluster a write gave an empty file goes in when that write ends, together with the
  // size it reached: one write of the entry's sector instead of one for the link and one
  // for the size at closing. Until then only the FAT knows the new chain, which a crash
  // leaves as lost clusters at worst.
  bool WriteFirstCluster(uint32_t cluster, bool withSize);
  std::shared_ptr<FileCore> core_;
  bool writing_ = false;
  uint32_t pendingLink_ = 0;
};

// The files open on one volume: one core per entry, shared by all its handles, and the
// handles themselves, which the volume's closing reaches through it. The volume holds it
// (made when the first file opens).
class OpenFileTable final : public VolumeFiles {
 public:
  explicit OpenFileTable(FatVolume& volume) : volume_(volume) {}
  // The table of `volume`, made on first use.
  static OpenFileTable& Of(FatVolume& volume);
  // The table of `volume`; null while no file was ever opened on it.
  static OpenFileTable* Find(const FatVolume& volume) {
    return static_cast<OpenFileTable*>(volume.Files());
  }

  // The core every open handle of `entry` shares: the one already open, or a new one
  // made from the entry.
  std::shared_ptr<FileCore> CoreFor(const DirEntry& entry);
  // The last handle of a core closed.
  void ReleaseCore(const std::shared_ptr<FileCore>& core);
  // The core of the entry at `at` while a handle of it is open; null otherwise.
  FileCore* OpenCore(const EntryLocator& at) const;
  bool HasOpenCores() const { return !cores_.empty(); }
  // Off (the default): a deleted entry's handles fail and its clusters go at once. On: a
  // file deleted while open keeps working, as on a local file system, until its last
  // handle closes; its clusters are given back then (or when the volume closes).
  void KeepDeletedOpenFiles(bool keep) { keepDeleted_ = keep; }
  bool KeepsDeletedOpenFiles() const { return keepDeleted_; }
  // Gives the chain of an unlinked core back (its last handle closed).
  void FreeUnlinked(FileCore& core);

  void Register(CFile* file);
  void Unregister(CFile* file);

  void VolumeClosing(bool writable) override;
  void FatChanged() override;

 private:
  FatVolume& volume_;
  std::vector<CFile*> files_;
  std::vector<std::shared_ptr<FileCore>> cores_;
  bool keepDeleted_ = false;
};

// The core of the entry at `at` on `volume` while a handle of it is open; null otherwise.
inline FileCore* OpenCoreAt(const FatVolume& volume, const EntryLocator& at) {
  OpenFileTable* table = OpenFileTable::Find(volume);
  return table != nullptr ? table->OpenCore(at) : nullptr;
}

// Ends the file at its position and writes the size into its entry.
inline bool Truncate(CFile& file) { return file.Truncate(); }

// origin 0 from the start, 1 size minus offset, 2 position plus offset; others set code
// 7 and do not move. The target is kept within 0..size. Returns the old position.
uint32_t SeekFile(CFile& file, int32_t offset, uint32_t origin);

}  // namespace VespRawDetail
