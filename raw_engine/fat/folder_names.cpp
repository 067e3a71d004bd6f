#include "raw_engine/fat/folder_names.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "platform/byte_order.h"
#include "platform/secure_memory.h"
#include "raw_engine/fat/fat_names.h"
#include "raw_engine/fat/fat_stream.h"
#include "raw_engine/fat/fat_volume.h"

namespace VespRawDetail {

namespace {

// Names are kept once, in their records, where they are wiped when they go; the table of
// names holds their hashes.
uint64_t KeyOf(const std::u16string& folded) { return std::hash<std::u16string>{}(folded); }

void WipeText(std::u16string& text) {
  if (!text.empty()) vesp::platform::SecureWipe(text.data(), text.size() * sizeof(char16_t));
  text.clear();
}

bool IsDotEntry(const ShortEntryBytes& bytes) {
  return bytes[0] == '.' && (bytes[1] == ' ' || (bytes[1] == '.' && bytes[2] == ' '));
}

// Whether a short entry lies in the fixed FAT12/16 root region.
bool InFixedRoot(const FatVolume& volume, const EntryLocator& at) {
  if (!volume.Width().fixedRoot) return false;
  const uint64_t first = uint64_t(volume.Geometry().rootDirFirstSector) * kSectorBytes;
  const uint64_t bytes = uint64_t(volume.Geometry().rootDirSectors) * kSectorBytes;
  return at.byteOffset >= first && at.byteOffset < first + bytes;
}

std::u16string Folded(const std::u16string& name) {
  std::u16string folded(name);
  for (char16_t& c : folded) c = FoldNameChar(c);
  return folded;
}

}  // namespace

void FolderNames::Folder::Add(uint32_t position, uint32_t runStart, const DirEntry& entry) {
  const uint8_t attr = entry.Attributes();
  // As a folder walk sees them: deleted entries are nothing; the volume label is neither a
  // name nor a short name in use; any other entry with the label bit is a short name in
  // use but no name.
  if (entry.IsDeleted() || attr == kAttrVolumeLabel) return;
  Record record;
  record.runStart = runStart;
  record.byteOffset = entry.locator.byteOffset;
  record.nameWord = vesp::platform::LoadLe64(entry.bytes.data());
  record.extWord = uint32_t(vesp::platform::LoadLe32(entry.bytes.data() + 8) & 0xFFFFFF);
  record.named = (attr & kAttrVolumeLabel) == 0;
  if (record.named) {
    if (!entry.longName.empty()) record.longKey = Folded(entry.longName);
    record.shortKey = Folded(ShortNameDisplay(entry.bytes));
    byName_[KeyOf(record.shortKey)].push_back(position);
    if (!record.longKey.empty() && KeyOf(record.longKey) != KeyOf(record.shortKey))
      byName_[KeyOf(record.longKey)].push_back(position);
  }
  record.subfolder = record.named && entry.IsFolder() && !IsDotEntry(entry.bytes);
  if (record.subfolder) ++subfolders_;
  CountShortName(record, +1);
  Take(runStart, position + kEntryBytes);
  records_[position] = std::move(record);
}

void FolderNames::Folder::AddGap(uint32_t from, uint32_t to) {
  if (to <= from) return;
  gaps_[from] = to;
  gapsOfLength_[std::min((to - from) / kEntryBytes, kRunClasses)].insert(from);
}

void FolderNames::Folder::RemoveGap(uint32_t from) {
  auto gap = gaps_.find(from);
  if (gap == gaps_.end()) return;
  gapsOfLength_[std::min((gap->second - from) / kEntryBytes, kRunClasses)].erase(from);
  gaps_.erase(gap);
}

bool FolderNames::Folder::Overlaps(uint32_t start, uint32_t end) const {
  auto next = taken_.lower_bound(start);
  if (next != taken_.end() && next->first < end) return true;
  return next != taken_.begin() && std::prev(next)->second > start;
}

void FolderNames::Folder::Take(uint32_t start, uint32_t end) {
  auto next = taken_.lower_bound(start);
  const uint32_t before = next == taken_.begin() ? 0 : std::prev(next)->second;
  RemoveGap(before);
  AddGap(before, start);
  // Behind the last taken span the free slots reach up to the end: no gap of its own.
  if (next != taken_.end()) AddGap(end, next->first);
  taken_[start] = end;
}

void FolderNames::Folder::Release(uint32_t start) {
  auto span = taken_.find(start);
  if (span == taken_.end()) return;
  const uint32_t end = span->second;
  const uint32_t before = span == taken_.begin() ? 0 : std::prev(span)->second;
  auto next = taken_.erase(span);
  RemoveGap(before);
  RemoveGap(end);
  if (next != taken_.end()) AddGap(before, next->first);
}

bool FolderNames::Folder::FirstFreeRun(uint32_t slots, uint32_t* from, uint32_t* to) const {
  bool any = false;
  for (uint32_t length = std::min(std::max(slots, 1u), kRunClasses); length <= kRunClasses;
       ++length) {
    const std::set<uint32_t>& starts = gapsOfLength_[length];
    if (!starts.empty() && (!any || *starts.begin() < *from)) {
      *from = *starts.begin();
      any = true;
    }
  }
  if (any) *to = gaps_.at(*from);
  return any;
}

void FolderNames::Folder::CountShortName(const Record& record, int change) {
  // As a planner reads a short name: a leading 0x05 is the 0xE5 it stands for.
  const uint64_t base = ShortNamePlanner::LeadAsShown(record.nameWord);
  const WordsKey name{base, record.extWord};
  if (change > 0) {
    ++shortNames_[name];
  } else if (auto held = shortNames_.find(name); held != shortNames_.end() && --held->second == 0) {
    shortNames_.erase(held);
  }
  size_t tilde = 0;
  uint32_t n = 0;
  if (!ShortNamePlanner::NumericTail(base, &tilde, &n) || tilde == 0 ||
      tilde > ShortNamePlanner::kMaxTailDigits)
    return;
  const WordsKey key = TailKey(base, tilde, record.extWord);
  if (change > 0) {
    tails_[key].Add(n);
  } else if (auto held = tails_.find(key); held != tails_.end()) {
    held->second.Remove(n);
    if (held->second.Empty()) tails_.erase(held);
  }
}

bool FolderNames::Folder::Remove(uint32_t position) {
  auto found = records_.find(position);
  if (found == records_.end()) return false;
  const Record& record = found->second;
  auto unname = [&](const std::u16string& key) {
    auto named = byName_.find(KeyOf(key));
    if (named == byName_.end()) return;
    std::vector<uint32_t>& at = named->second;
    at.erase(std::remove(at.begin(), at.end(), position), at.end());
    if (at.empty()) byName_.erase(named);
  };
  if (record.named) {
    unname(record.shortKey);
    if (!record.longKey.empty()) unname(record.longKey);
  }
  if (record.subfolder) --subfolders_;
  Release(record.runStart);
  CountShortName(record, -1);
  WipeKeys(found->second);
  records_.erase(found);
  return true;
}

bool FolderNames::Folder::Find(const std::u16string& name, const EntryLocator* leaving,
                               Place* place) const {
  const std::u16string folded = Folded(name);
  auto named = byName_.find(KeyOf(folded));
  if (named == byName_.end()) return false;
  // The first in the folder, as a walk from its start finds it (only a crafted folder
  // holds a name twice).
  bool any = false;
  uint32_t best = 0;
  for (const uint32_t position : named->second) {
    const Record& record = records_.at(position);
    if (leaving != nullptr && record.byteOffset == leaving->byteOffset) continue;
    // (Names that share the key's hash only.)
    if (record.longKey != folded && record.shortKey != folded) continue;
    if (!any || position < best) best = position;
    any = true;
  }
  if (!any) return false;
  place->runStart = records_.at(best).runStart;
  place->shortEntry = best;
  return true;
}

std::optional<ShortName11> FolderNames::Folder::PlanShortName(const ShortNamePlanner& planner,
                                                              const uint32_t* leaving) const {
  // The entry that goes is no holder of its short name or tail.
  const Record* away = nullptr;
  if (leaving != nullptr) {
    auto found = records_.find(*leaving);
    if (found != records_.end()) away = &found->second;
  }
  const uint64_t awayBase = away ? ShortNamePlanner::LeadAsShown(away->nameWord) : 0;
  const ShortName11 plain = planner.PlainCandidate();
  const WordsKey plainKey{ShortNamePlanner::LeadAsShown(ShortNamePlanner::BaseWord(plain.data())),
                          planner.ExtWord()};
  if (!planner.TailForced()) {
    auto held = shortNames_.find(plainKey);
    const uint32_t holders = held != shortNames_.end() ? held->second : 0;
    const bool awayHolds = away != nullptr && WordsKey{awayBase, away->extWord} == plainKey;
    if (holders == (awayHolds ? 1u : 0u)) return plain;
  }
  size_t awayTilde = 0;
  uint32_t awayTail = 0;
  const bool awayHasTail =
      away != nullptr && ShortNamePlanner::NumericTail(awayBase, &awayTilde, &awayTail);
  // The lowest free tail: each number of digits has its own prefix.
  uint32_t low = 1;
  for (size_t digits = 1; digits <= ShortNamePlanner::kMaxTailDigits; ++digits, low *= 10) {
    const uint32_t high = low * 10 - 1;
    const WordsKey key =
        TailKey(planner.PrefixWord(digits), planner.TildeAt(digits), planner.ExtWord());
    auto held = tails_.find(key);
    uint32_t n = held != tails_.end() ? held->second.FirstFree(low, high) : low;
    if (awayHasTail && held != tails_.end() && awayTail >= low && awayTail <= high &&
        (n == 0 || awayTail < n) && held->second.Holders(awayTail) == 1 &&
        TailKey(awayBase, awayTilde, away->extWord) == key)
      n = awayTail;
    if (n != 0) return planner.TailCandidate(n);
  }
  return std::nullopt;
}

bool FolderNames::Folder::SameAs(const Folder& other) const {
  if (end_ != other.end_ || records_.size() != other.records_.size()) return false;
  for (const auto& [position, record] : records_) {
    auto found = other.records_.find(position);
    if (found == other.records_.end()) return false;
    const Record& theirs = found->second;
    if (record.runStart != theirs.runStart || record.byteOffset != theirs.byteOffset ||
        record.nameWord != theirs.nameWord || record.extWord != theirs.extWord ||
        record.named != theirs.named || record.longKey != theirs.longKey ||
        record.shortKey != theirs.shortKey)
      return false;
  }
  if (byName_.size() != other.byName_.size()) return false;
  for (const auto& [key, positions] : byName_) {
    auto found = other.byName_.find(key);
    if (found == other.byName_.end()) return false;
    std::vector<uint32_t> a = positions, b = found->second;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) return false;
  }
  return shortNames_ == other.shortNames_ && tails_ == other.tails_ && taken_ == other.taken_ &&
         gaps_ == other.gaps_ && subfolders_ == other.subfolders_;
}

std::unique_ptr<FolderNames::Folder> FolderNames::Read(FatVolume& volume, uint32_t cluster) {
  if (cluster == RootDirCluster && volume.Width().fixedRoot) return nullptr;
  auto folder = std::make_unique<Folder>();
  // The walk that reads the names lays down the chain they keep.
  folder->chain_ = std::make_shared<ChainState>();
  folder->chain_->size = kNoSize;
  folder->chain_->Reset(cluster, volume.DataClusterCount() + 2);
  CStream stream(volume, 1, folder->chain_, true);
  DirEntry entry;
  // Every slot is read once: the stream ends with the folder's largest size.
  while (ReadDirEntryInto(volume, stream, entry)) {
    const uint32_t position = stream.Position() - kEntryBytes;
    // A long name's slots lie right before its short entry.
    const uint32_t runStart = position - uint32_t(entry.longNameSlots.size()) * kEntryBytes;
    folder->end_ = position + kEntryBytes;
    folder->Add(position, runStart, entry);
    // A volume label, and a deleted entry whose long-name slots another system left in
    // use, hold slots that no new entry may take.
    if (entry.IsDeleted() ? !entry.longNameSlots.empty() : entry.IsVolumeLabel())
      folder->Take(runStart, position + kEntryBytes);
    if (folder->records_.size() > kMaxEntries) return nullptr;
  }
  if (stream.HadError()) return nullptr;
  return folder;
}

FolderNames::Folder* FolderNames::Of(FatVolume& volume, uint32_t cluster) {
  auto held = folders_.find(cluster);
  if (held != folders_.end()) {
    held->second->lastUse_ = ++clock_;
    return held->second.get();
  }
  std::unique_ptr<Folder> folder = Read(volume, cluster);
  if (!folder) return nullptr;
  Evict(folder->Entries(), 1);
  folder->lastUse_ = ++clock_;
  for (const auto& [position, record] : folder->records_)
    ownerOf_[record.byteOffset] = {cluster, position};
  entries_ += folder->Entries();
  Folder* kept = folder.get();
  folders_[cluster] = std::move(folder);
  return kept;
}

const FolderNames::Folder* FolderNames::Held(uint32_t cluster) const {
  auto held = folders_.find(cluster);
  return held != folders_.end() ? held->second.get() : nullptr;
}

std::shared_ptr<ChainState> FolderNames::ChainOf(uint32_t cluster) const {
  const Folder* held = Held(cluster);
  return held != nullptr ? held->chain_ : nullptr;
}

bool FolderNames::PositionIn(uint32_t cluster, const EntryLocator& at, uint32_t* position) const {
  auto owner = ownerOf_.find(at.byteOffset);
  if (owner == ownerOf_.end() || owner->second.first != cluster) return false;
  *position = owner->second.second;
  return true;
}

void FolderNames::Evict(size_t wantedEntries, size_t wantedFolders) {
  // Bounded: each round lets one folder go.
  while (!folders_.empty() && (folders_.size() + wantedFolders > kMaxFolders ||
                               entries_ + wantedEntries > kMaxEntries)) {
    auto oldest = folders_.begin();
    for (auto it = folders_.begin(); it != folders_.end(); ++it) {
      if (it->second->lastUse_ < oldest->second->lastUse_) oldest = it;
    }
    Drop(oldest->first);
  }
}

void FolderNames::Forget(uint32_t cluster, Folder& folder) {
  for (const auto& [position, record] : folder.records_) {
    auto owner = ownerOf_.find(record.byteOffset);
    if (owner != ownerOf_.end() && owner->second.first == cluster) ownerOf_.erase(owner);
  }
  entries_ -= folder.Entries();
}

void FolderNames::Folder::WipeKeys(Record& record) {
  WipeText(record.longKey);
  WipeText(record.shortKey);
}

FolderNames::Folder::~Folder() {
  for (auto& [position, record] : records_) WipeKeys(record);
}

FolderNames::~FolderNames() { Clear(); }

void FolderNames::Drop(uint32_t cluster) {
  auto held = folders_.find(cluster);
  if (held == folders_.end()) return;
  Forget(cluster, *held->second);
  folders_.erase(held);
}

void FolderNames::Clear() {
  folders_.clear();
  ownerOf_.clear();
  fixedRootSubfolders_.reset();
  entries_ = 0;
}

void FolderNames::Written(uint32_t cluster, uint32_t at, const DirEntry& entry, bool ok,
                          IFatStream& stream) {
  // A new folder's cluster may have been another folder's once; a moved folder's names
  // are made again when needed.
  if (ok && entry.IsFolder()) Drop(entry.FirstCluster());
  if (cluster == RootDirCluster && fixedRootSubfolders_) {
    if (!ok) {
      fixedRootSubfolders_.reset();
    } else if (entry.IsFolder() && !IsDotEntry(entry.bytes)) {
      ++*fixedRootSubfolders_;
    }
  }
  auto held = folders_.find(cluster);
  if (held == folders_.end()) return;
  if (!ok) {
    Drop(cluster);
    return;
  }
  Folder& folder = *held->second;
  const uint32_t position = at + uint32_t(entry.longNameSlots.size()) * kEntryBytes;
  // Behind an entry that reaches past the folder's end there is nothing but the end mark:
  // otherwise a walk would now see what lies behind it. An entry written in a run of free
  // slots within the folder changes nothing but those slots.
  if (position >= folder.end_) {
    const uint8_t* next = stream.NextSlot();
    if (next != nullptr && next[0] != kEntryEnd) {
      Drop(cluster);
      return;
    }
  }
  if (folder.records_.count(position) != 0 || folder.Overlaps(at, position + kEntryBytes)) {
    Drop(cluster);
    return;
  }
  folder.Add(position, at, entry);
  folder.end_ = std::max(folder.end_, position + kEntryBytes);
  if (folder.records_.count(position) != 0) {
    ownerOf_[entry.locator.byteOffset] = {cluster, position};
    ++entries_;
  }
  // Folders that grow stay within the bound too (the one written to was used last).
  Evict(0, 0);
}

void FolderNames::Deleted(const DirEntry& entry, bool ok) {
  // A folder that goes takes its names along (its cluster may soon be another's).
  if (entry.IsFolder()) Drop(entry.FirstCluster());
  if (fixedRootSubfolders_ && entry.volume != nullptr &&
      InFixedRoot(*entry.volume, entry.locator)) {
    if (!ok || (entry.IsFolder() && *fixedRootSubfolders_ == 0)) {
      fixedRootSubfolders_.reset();
    } else if (entry.IsFolder()) {
      --*fixedRootSubfolders_;
    }
  }
  auto owner = ownerOf_.find(entry.locator.byteOffset);
  if (owner == ownerOf_.end()) return;
  const auto [cluster, position] = owner->second;
  auto held = folders_.find(cluster);
  if (!ok || held == folders_.end()) {
    Drop(cluster);
    ownerOf_.erase(entry.locator.byteOffset);
    return;
  }
  ownerOf_.erase(owner);
  if (!held->second->Remove(position)) {
    Drop(cluster);
    return;
  }
  --entries_;
}

void NoteEntryWritten(FatVolume& volume, uint32_t cluster, uint32_t at, const DirEntry& entry,
                      bool ok, IFatStream& stream) {
  if (FolderNames* names = volume.Names()) names->Written(cluster, at, entry, ok, stream);
}

void NoteEntryDeleted(FatVolume& volume, const DirEntry& entry, bool ok) {
  if (FolderNames* names = volume.Names()) names->Deleted(entry, ok);
}

}  // namespace VespRawDetail
