// The names of folders held in memory, for a caller that alone writes the volume (the
// mount, whose container nobody else may open): a lookup or a creation in a folder of
// thousands of entries finds the name, the short names in use, the runs of free slots and
// the folder's end here instead of reading the whole folder again, and reaches any entry
// through the folder's cluster chain kept with its names instead of walking the FAT from
// the folder's first cluster. A folder's names are made from its entries on its first use
// and changed with every entry the FAT layer writes or deletes in it; any doubt (a write
// that failed, raw sector writes) drops them, and they are made again from the folder when
// next needed. The driverless engine's exports never hold any: raw sector writes there may
// change a folder behind the engine's back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "raw_engine/fat/chain_state.h"
#include "raw_engine/fat/dir_entry.h"
#include "raw_engine/fat/fat_names.h"
#include "raw_engine/fat/numeric_tails.h"

namespace VespRawDetail {

class FatVolume;
class IFatStream;

class FolderNames {
 public:
  // Folders held at most, and entries over all of them: the least recently used folder
  // makes room.
  static constexpr size_t kMaxFolders = 64;
  static constexpr size_t kMaxEntries = 65536;  // one folder as big as FAT lets it be

  // Where an entry's slots begin and where its short entry lies (folder positions).
  struct Place {
    uint32_t runStart = 0;
    uint32_t shortEntry = 0;
  };

  class Folder {
   public:
    Folder() = default;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();  // wipes the names
    // The first entry in use that bears `name` (as names are compared, without regard to
    // case) other than the one at `leaving` (when given).
    bool Find(const std::u16string& name, const EntryLocator* leaving, Place* place) const;
    // The short name a new entry gets here, as the planner would choose it after seeing
    // every short name in use but the one at `leaving` (a short entry's position, when
    // given): from the short names and numeric tails held, without a look at each name.
    // None when every numeric tail is taken.
    std::optional<ShortName11> PlanShortName(const ShortNamePlanner& planner,
                                             const uint32_t* leaving) const;
    // The position behind the last short entry, where a new entry goes.
    uint32_t End() const { return end_; }
    size_t Entries() const { return records_.size(); }
    // The spans of slots no entry in use holds (deleted entries, slots left over, a volume
    // label), in folder order up to the end, each at least `bytes` long: `gap(start, end)`
    // for each until it answers true. Whether one did.
    template <class Gap>
    bool EachGap(uint32_t bytes, Gap gap) const {
      uint32_t from = 0;
      for (const auto& [position, record] : records_) {
        if (record.runStart >= from + bytes && gap(from, record.runStart)) return true;
        from = position + kEntryBytes;
      }
      return end_ >= from + bytes && gap(from, end_);
    }
    // The first span of at least `slots` slots that no entry holds, no volume label and no
    // long-name slot left by another system, between two entries (or before the first):
    // where a new entry goes, as a local FAT file system places it. False when there is
    // none before the free slots that reach up to the end.
    bool FirstFreeRun(uint32_t slots, uint32_t* from, uint32_t* to) const;
    // Where the free slots begin that reach up to the end (and past it).
    uint32_t FreeTail() const { return taken_.empty() ? 0 : taken_.rbegin()->second; }
    // Folders among its entries in use ("." and ".." left out).
    uint32_t Subfolders() const { return subfolders_; }
    // The folder's cluster chain, shared by every stream opened on the folder.
    const std::shared_ptr<ChainState>& Chain() const { return chain_; }
    // The same names, short names, places, free runs and end as `other` holds.
    bool SameAs(const Folder& other) const;

   private:
    friend class FolderNames;
    struct Record {
      uint32_t runStart = 0;
      uint64_t byteOffset = 0;  // of the short entry on the volume
      uint64_t nameWord = 0;    // bytes 0 to 7, little-endian
      uint32_t extWord = 0;     // bytes 8 to 10
      bool named = false;       // found by its names (no label bit)
      bool subfolder = false;   // a folder other than "." and ".."
      std::u16string longKey;   // folded; empty when it has no long name
      std::u16string shortKey;  // the short name as shown, folded
    };
    // A short name (its base as shown and its extension), or the prefix and extension
    // that numeric tails are taken under (the prefix's bytes, and behind them where the
    // '~' stands, in the top byte).
    struct WordsKey {
      uint64_t word;
      uint32_t ext;
      bool operator==(const WordsKey&) const = default;
    };
    struct WordsHash {
      size_t operator()(const WordsKey& key) const {
        return size_t((key.word * 0x9E3779B97F4A7C15ull) ^ (uint64_t(key.ext) << 7));
      }
    };
    // Where tails of a base whose '~' stands at `tilde` are taken.
    static WordsKey TailKey(uint64_t base, size_t tilde, uint32_t ext) {
      return {(base & ((uint64_t(1) << (tilde * 8)) - 1)) | uint64_t(tilde) << 56, ext};
    }
    // The short entry at `position` of `entry`, decoded from the folder.
    void Add(uint32_t position, uint32_t runStart, const DirEntry& entry);
    bool Remove(uint32_t position);
    // Slots [start, end) hold something (an entry, or what no new entry may take): the
    // free span they lay in is split. And the reverse.
    void Take(uint32_t start, uint32_t end);
    void Release(uint32_t start);
    // A free span between two taken ones, kept by its length.
    void AddGap(uint32_t from, uint32_t to);
    void RemoveGap(uint32_t from);
    // Whether [start, end) meets a taken span.
    bool Overlaps(uint32_t start, uint32_t end) const;
    // The record's short name counted in (+1) or out (-1) of the short names and tails.
    void CountShortName(const Record& record, int change);
    static void WipeKeys(Record& record);

    std::map<uint32_t, Record> records_;  // by the position of the short entry
    // The hash of each folded name -> the positions of the entries that may bear it.
    std::unordered_map<uint64_t, std::vector<uint32_t>> byName_;
    // How many entries in use hold each short name, and which numeric tails are taken
    // under each prefix and extension.
    std::unordered_map<WordsKey, uint32_t, WordsHash> shortNames_;
    std::unordered_map<WordsKey, NumericTails, WordsHash> tails_;
    // Spans of slots held (start -> end): by entries in use, and by what no new entry may
    // take (a volume label, a deleted entry whose long-name slots are still in use). The
    // spans between them are free: by where they start, and by their length in slots (the
    // last class: an entry's largest size or more), so that the first one that fits is
    // found in a few steps.
    static constexpr uint32_t kRunClasses = (kMaxLongNameChars + 12) / 13 + 1;
    std::map<uint32_t, uint32_t> taken_;
    std::map<uint32_t, uint32_t> gaps_;
    std::set<uint32_t> gapsOfLength_[kRunClasses + 1];
    uint32_t subfolders_ = 0;
    std::shared_ptr<ChainState> chain_;
    uint32_t end_ = 0;
    uint64_t lastUse_ = 0;
  };

  FolderNames() = default;
  ~FolderNames();
  FolderNames(const FolderNames&) = delete;
  FolderNames& operator=(const FolderNames&) = delete;

  // The names of the folder starting at `cluster`, made from its entries when not held.
  // Null for the fixed FAT12/16 root (small, and its free slots are reused) and when the
  // folder cannot be read whole or is too big to hold.
  Folder* Of(FatVolume& volume, uint32_t cluster);
  // The names of that folder as its entries give them now, held by nobody (for tests).
  static std::unique_ptr<Folder> Read(FatVolume& volume, uint32_t cluster);
  // The folder's names if held, without making them.
  const Folder* Held(uint32_t cluster) const;
  // The chain of a held folder (none when the folder is not held).
  std::shared_ptr<ChainState> ChainOf(uint32_t cluster) const;
  // Where the short entry at `at` lies in the folder at `cluster`, when that folder is
  // held and holds it.
  bool PositionIn(uint32_t cluster, const EntryLocator& at, uint32_t* position) const;
  void Drop(uint32_t cluster);
  void Clear();
  // How many folders the fixed FAT12/16 root holds, once counted (its names are not held):
  // kept up to date as entries are written and deleted there, forgotten on any doubt.
  std::optional<uint32_t> FixedRootSubfolders() const { return fixedRootSubfolders_; }
  void SetFixedRootSubfolders(uint32_t count) { fixedRootSubfolders_ = count; }
  size_t FolderCount() const { return folders_.size(); }

  // A new entry was written (ok) or tried (!ok) at position `at` of the folder at
  // `cluster` (RootDirCluster: the fixed root); `stream` is that folder's, standing behind
  // the entry.
  void Written(uint32_t cluster, uint32_t at, const DirEntry& entry, bool ok, IFatStream& stream);
  // The entry was marked deleted (ok), or its marking failed.
  void Deleted(const DirEntry& entry, bool ok);

 private:
  // Lets the least recently used folders go until there is room for so many more.
  void Evict(size_t wantedEntries, size_t wantedFolders);
  void Forget(uint32_t cluster, Folder& folder);

  std::unordered_map<uint32_t, std::unique_ptr<Folder>> folders_;
  // A short entry's byte offset on the volume -> its folder and position there.
  std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> ownerOf_;
  std::optional<uint32_t> fixedRootSubfolders_;
  size_t entries_ = 0;
  uint64_t clock_ = 0;
};

// The hooks the FAT layer's writers call; nothing when the volume holds no names.
void NoteEntryWritten(FatVolume& volume, uint32_t cluster, uint32_t at, const DirEntry& entry,
                      bool ok, IFatStream& stream);
void NoteEntryDeleted(FatVolume& volume, const DirEntry& entry, bool ok);

}  // namespace VespRawDetail
