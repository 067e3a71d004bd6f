// Cluster streams: a cluster chain (a file or a folder) or the fixed FAT12/16 root
// region read and written as bytes. Folders go through the volume's sector cache and
// never grow while read; only writes allocate. File data moves in runs of contiguous
// clusters, one source call per run.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/secure_memory.h"
#include "raw_engine/fat/chain_state.h"
#include "raw_engine/fat/entry_locator.h"

namespace VespRawDetail {

class FatVolume;

class IFatStream {
 public:
  virtual ~IFatStream();
  virtual uint32_t Read(void* buffer, uint32_t count) = 0;
  // True only when all bytes were written.
  virtual bool Write(const void* buffer, uint32_t count) = 0;
  virtual uint32_t GetSize() = 0;  // 0xFFFFFFFF for a folder chain
  virtual uint32_t Position() = 0;
  virtual uint32_t SetPosition(uint32_t position) = 0;
  // Where the byte at position + offset lies; an empty locator (code 2) when the
  // chain does not reach it.
  virtual EntryLocator Locate(uint32_t offset) = 0;
  // Where the byte at an absolute position lies; an empty locator (no code) when the
  // chain does not reach it. Never grows anything.
  virtual EntryLocator LocateAt(uint32_t position) = 0;
  // True once a read met a failed sector read or a corrupt chain (as opposed to the
  // plain end of the data).
  virtual bool HadError() const = 0;
  // The next 32-byte folder slot at the position, straight from the sector cache (valid
  // until the next sector access), and the position moves past it; null at the end.
  virtual const uint8_t* NextSlot() = 0;
  // The slots from the position to the end of its sector at once (valid until the next
  // sector access); the position moves past them. 0 at the end.
  virtual uint32_t NextSlotRun(const uint8_t** slots) = 0;
  // A folder's slots reach up to byte `end` (the slot before it included), a folder chain
  // growing by zero-filled clusters to get there. False when no folder may be that big
  // (code kFatFolderFull) or the chain could not grow (the cause of that).
  virtual bool ReachSlots(uint64_t end) = 0;
};

// A folder holds at most this many bytes (65536 entries).
constexpr uint32_t kMaxFolderBytes = 65536u * 32u;

// What both kinds of stream keep alike: the volume, the flags, the position and whether a
// read failed; a locate relative to the position and a run of slots follow from each
// kind's own LocateAt and NextSlot.
class FatStreamBase : public IFatStream {
 public:
  uint32_t Position() override { return position_; }
  EntryLocator Locate(uint32_t offset) override;
  bool HadError() const override { return failed_; }
  uint32_t NextSlotRun(const uint8_t** slots) override;
  uint32_t Flags() const { return flags_; }
  FatVolume* Volume() const { return volume_; }

 protected:
  FatStreamBase(FatVolume& volume, uint32_t flags) : volume_(&volume), flags_(flags) {}
  // Where the slots of a folder end: its largest size, or the fixed root's size.
  virtual uint32_t SlotEnd() const = 0;

  FatVolume* volume_;
  uint32_t flags_;
  uint32_t position_ = 0;
  bool failed_ = false;
};

class CStream : public FatStreamBase {
 public:
  // size kNoSize: a folder chain (with a state of its own).
  CStream(FatVolume& volume, uint32_t flags, uint32_t firstCluster, uint32_t size);
  // A file on a chain state shared with the other handles of the same file, or (`folder`)
  // a folder on the chain the volume keeps of it.
  CStream(FatVolume& volume, uint32_t flags, std::shared_ptr<ChainState> state,
          bool folder = false);
  ~CStream() override;

  uint32_t Read(void* buffer, uint32_t count) override;
  bool Write(const void* buffer, uint32_t count) override;
  uint32_t GetSize() override { return size_; }
  uint32_t SetPosition(uint32_t position) override;
  EntryLocator LocateAt(uint32_t position) override;
  const uint8_t* NextSlot() override;
  bool ReachSlots(uint64_t end) override;

  bool IsFolder() const { return isFolder_; }
  uint32_t FirstCluster() const { return chain_.empty() ? 0 : chain_[0]; }

  // The chain list reaches `index` (grow: allocating zero-filled clusters past its end).
  bool EnsureChain(uint32_t index, bool grow);
  // The chain as far as it is known now (the first cluster on, complete once its end was
  // seen).
  const ChainState& Chain() const { return *state_; }
  // Ends the chain at the position. Every link is read first: a link that cannot be read
  // changes nothing (code 5), a loop or break within the kept part changes nothing (9).
  // A broken tail is cut off all the same (code 9 left behind). The new end is written
  // before the tail is freed.
  bool CutChain();

 protected:
  uint32_t SlotEnd() const override { return kMaxFolderBytes; }
  virtual bool OnFirstClusterAllocated(uint32_t /*cluster*/) { return true; }
  bool ReadFile(uint8_t* out, uint32_t count, uint32_t* done);
  bool WriteFile(const uint8_t* in, uint32_t count);
  // The steps of a file write: the gap a cut by another handle left below the position,
  // `take` bytes within cluster `index` through the cluster buffer, and up to `whole`
  // clusters straight from the caller's bytes (one run; `written` says how many bytes).
  bool ZeroFillUpToPosition();
  bool WritePartialCluster(uint32_t index, bool exists, const uint8_t* in, uint32_t take);
  bool WriteWholeClusters(uint32_t index, bool exists, const uint8_t* in, uint32_t whole,
                          uint32_t* written);
  uint32_t ReadFolder(uint8_t* out, uint32_t count);
  // The volume sector of folder byte `position` (grow: allocating clusters to reach it).
  bool FolderSectorAt(uint32_t position, bool grow, uint64_t& sector);
  bool WriteFolder(const uint8_t* in, uint32_t count);
  bool GrowChainBy(uint32_t clusters, const uint8_t* data);
  void ResetChain(uint32_t firstCluster);
  // Appends a cluster known to be new to this chain (just allocated).
  void AppendCluster(uint32_t cluster);
  // The cluster buffer holds chain index `index` as it is now (no handle changed it since).
  bool BufferHolds(uint32_t index) const {
    return bufferedIndex_ == index && bufferedGeneration_ == state_->generation;
  }
  // This handle changed the chain's data; the buffer (when it holds `index`) is current.
  void NoteDataChanged(uint32_t bufferIndex = 0xFFFFFFFFu);
  uint32_t ClusterLimit() const;
  // Whether the FAT links the last cluster of a chain taken as complete to another.
  bool LinkedPastEnd();

  std::shared_ptr<ChainState> state_;
  // Views of the shared state.
  std::vector<uint32_t>& chain_;
  bool& chainComplete_;
  uint32_t& size_;
  bool isFolder_;
  vesp::platform::WipedBytes clusterBuffer_;  // plain file data: wiped when freed
  uint32_t bufferedIndex_ = 0xFFFFFFFFu;      // chain index held in clusterBuffer_
  uint64_t bufferedGeneration_ = 0;           // the state's generation when it was filled
  // The folder sector last reached: its index in the stream and its number on the
  // volume, so walking a folder slot by slot maps each sector once.
  uint32_t lastSectorIndex_ = 0xFFFFFFFFu;
  uint64_t lastSectorNumber_ = 0;
};

// The fixed root directory of a FAT12/16 volume; it never grows.
class CRawStream : public FatStreamBase {
 public:
  CRawStream(FatVolume& volume, uint32_t flags);
  uint32_t Read(void* buffer, uint32_t count) override;
  bool Write(const void* buffer, uint32_t count) override;
  uint32_t GetSize() override { return size_; }
  uint32_t SetPosition(uint32_t position) override;
  EntryLocator LocateAt(uint32_t position) override;
  const uint8_t* NextSlot() override;
  bool ReachSlots(uint64_t end) override;

 private:
  uint32_t SlotEnd() const override { return size_; }
  bool RootSectorAt(uint32_t position, uint64_t& sector) const;

  uint32_t firstSector_;
  uint32_t size_;
};

// RootDirCluster gives a CRawStream over the FAT12/16 root, anything else a folder
// CStream on that chain. Flags: 1 reading a folder, 2 a new folder's own entries,
// 3 adding entries to a folder (kept, not examined).
std::unique_ptr<IFatStream> OpenClusterStream(FatVolume& volume, uint32_t flags,
                                              uint32_t firstCluster);

// Raw sectors counted from the start of the volume; at most count sectors and at most
// bufferBytes. A partial last sector goes through a one-sector buffer.
uint32_t ReadRawBytes(FatVolume& volume, uint32_t firstSector, uint32_t sectorCount, void* buffer,
                      uint32_t bufferBytes);
uint32_t WriteRawBytes(FatVolume& volume, uint32_t firstSector, uint32_t sectorCount,
                       const void* buffer, uint32_t bufferBytes);

}  // namespace VespRawDetail
