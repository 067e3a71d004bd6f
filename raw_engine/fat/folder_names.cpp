#include "raw_engine/fat/folder_names.h"

#include <algorithm>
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

std::u16string Folded(const std::u16string& name) {
  std::u16string folded(name);
  for (char16_t& c : folded) c = FoldNameChar(c);
  return folded;
}

// Short names are grouped as the planner tells them apart: by extension and either the
// whole base (its candidate itself) or the bytes before a numeric tail's '~' (a tail of its
// candidate's prefix), with 0x05 standing for 0xE5 as the planner reads it. Groups are
// found by a hash: names of another group that share it are only looked at in vain.
uint64_t GroupKey(uint64_t nameWord, uint32_t extWord, size_t stem) {
  if ((nameWord & 0xFF) == 0x05) nameWord = (nameWord & ~uint64_t(0xFF)) | 0xE5;
  const uint64_t bytes = stem >= 8 ? nameWord : nameWord & ((uint64_t(1) << (stem * 8)) - 1);
  return (bytes * 0x9E3779B97F4A7C15ull) ^ (uint64_t(extWord) | uint64_t(stem) << 24);
}

// Where the '~' of a numeric tail may stand in a short name's base: the last one before
// its trailing spaces, at 1 to 6; 0 for none.
size_t TailTilde(uint64_t nameWord) {
  size_t length = 8;
  while (length > 0 && uint8_t(nameWord >> ((length - 1) * 8)) == ' ') --length;
  for (size_t at = length; at-- > 1;) {
    if (uint8_t(nameWord >> (at * 8)) == '~') return at <= 6 ? at : 0;
  }
  return 0;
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
  const ShortName name{record.nameWord, record.extWord, position};
  byGroup_[GroupKey(record.nameWord, record.extWord, 8)].push_back(name);
  if (const size_t tilde = TailTilde(record.nameWord))
    byGroup_[GroupKey(record.nameWord, record.extWord, tilde)].push_back(name);
  records_[position] = std::move(record);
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
  auto ungroup = [&](uint64_t key) {
    auto group = byGroup_.find(key);
    if (group == byGroup_.end()) return;
    std::vector<ShortName>& names = group->second;
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i].position != position) continue;
      names[i] = names.back();
      names.pop_back();
      break;
    }
    if (names.empty()) byGroup_.erase(group);
  };
  ungroup(GroupKey(record.nameWord, record.extWord, 8));
  if (const size_t tilde = TailTilde(record.nameWord))
    ungroup(GroupKey(record.nameWord, record.extWord, tilde));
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

void FolderNames::Folder::ObserveShortNames(ShortNamePlanner& planner,
                                            const EntryLocator* leaving) const {
  // The planner takes note of its candidate itself and of numeric tails of the
  // candidate's prefix (whose '~' stands at 1 to 6, behind the first bytes its candidate
  // shares with every name it may choose): only those groups are handed to it. A group
  // that shares a hash with one of those is looked at in vain; a name found twice is
  // noted twice, which changes nothing.
  const std::optional<ShortName11> candidate = planner.Choose();
  if (!candidate) return;
  const uint64_t nameWord = vesp::platform::LoadLe64(candidate->data());
  const uint32_t extWord =
      uint32_t((*candidate)[8]) | uint32_t((*candidate)[9]) << 8 | uint32_t((*candidate)[10]) << 16;
  auto observe = [&](uint64_t key) {
    auto group = byGroup_.find(key);
    if (group == byGroup_.end()) return;
    for (const ShortName& one : group->second) {
      if (leaving != nullptr && records_.at(one.position).byteOffset == leaving->byteOffset)
        continue;
      planner.ObserveWords(one.nameWord, one.extWord);
    }
  };
  observe(GroupKey(nameWord, extWord, 8));
  for (size_t stem = 1; stem <= 6; ++stem) observe(GroupKey(nameWord, extWord, stem));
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
  size_t shortNames = 0, theirShortNames = 0;
  for (const auto& group : byGroup_) shortNames += group.second.size();
  for (const auto& group : other.byGroup_) theirShortNames += group.second.size();
  return shortNames == theirShortNames && byGroup_.size() == other.byGroup_.size();
}

std::unique_ptr<FolderNames::Folder> FolderNames::Read(FatVolume& volume, uint32_t cluster) {
  if (cluster == RootDirCluster && volume.Width().fixedRoot) return nullptr;
  auto folder = std::make_unique<Folder>();
  auto stream = OpenClusterStream(volume, 1, cluster);
  DirEntry entry;
  // Every slot is read once: the stream ends with the folder's largest size.
  while (ReadDirEntryInto(volume, *stream, entry)) {
    const uint32_t position = stream->Position() - kEntryBytes;
    // A long name's slots lie right before its short entry.
    const uint32_t runStart = position - uint32_t(entry.longNameSlots.size()) * kEntryBytes;
    folder->end_ = position + kEntryBytes;
    folder->Add(position, runStart, entry);
    if (folder->records_.size() > kMaxEntries) return nullptr;
  }
  if (stream->HadError()) return nullptr;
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
  entries_ = 0;
}

void FolderNames::Written(uint32_t cluster, uint32_t at, const DirEntry& entry, bool ok,
                          IFatStream& stream) {
  // A new folder's cluster may have been another folder's once; a moved folder's names
  // are made again when needed.
  if (ok && entry.IsFolder()) Drop(entry.FirstCluster());
  auto held = folders_.find(cluster);
  if (held == folders_.end()) return;
  if (!ok) {
    Drop(cluster);
    return;
  }
  // Behind the folder's end there is nothing but the end mark: otherwise a walk would now
  // see what lies behind it.
  const uint8_t* next = stream.NextSlot();
  if (next != nullptr && next[0] != kEntryEnd) {
    Drop(cluster);
    return;
  }
  Folder& folder = *held->second;
  const uint32_t position = at + uint32_t(entry.longNameSlots.size()) * kEntryBytes;
  if (folder.records_.count(position) != 0) {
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
