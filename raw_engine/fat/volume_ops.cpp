#include "raw_engine/fat/volume_ops.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "platform/byte_order.h"
#include "raw_engine/fat/fat_names.h"
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/find.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/folder_names.h"

namespace VespRawDetail {

using vesp::platform::StoreLe16;
using vesp::platform::StoreLe32;

namespace {

// Deeper folder trees than this are taken as corrupt (they cannot be reached by a path
// of the length the interface carries anyway).
constexpr uint32_t kMaxFolderDepth = 512;

// The common refusal of operations that change an entry: the root and "." / "..".
bool RefusedTarget(FatVolume& volume, const std::u16string& path) {
  const std::u16string name = SplitPath(path).second;
  if (path.empty() || name == u"." || name == u"..") {
    volume.SetLastError(kFatInvalidName);
    return true;
  }
  return false;
}

void DetachFilesOf(FatVolume& volume, const DirEntry& entry) {
  if (FileCore* core = OpenCoreAt(volume, entry.locator)) core->detached = true;
}

void RelocateFiles(FatVolume& volume, const EntryLocator& from, const EntryLocator& to) {
  if (FileCore* core = OpenCoreAt(volume, from)) core->locator = to;
}

bool IsDotEntry(const DirEntry& entry) {
  return entry.bytes[0] == '.' &&
         (entry.bytes[1] == ' ' || (entry.bytes[1] == '.' && entry.bytes[2] == ' '));
}

// The chain is read first: when it cannot be read the entry stays. Then the entry is
// marked deleted, then its clusters go: a crash in between leaves lost clusters, never an
// entry that points into free space. Once the entry is gone the removal counts as done,
// also when the chain was corrupt or could not be given back whole (the code says so and
// the free clusters are counted again).
bool RemoveOne(FatVolume& volume, const DirEntry& entry) {
  OpenFileTable* files = OpenFileTable::Find(volume);
  if (files != nullptr && files->KeepsDeletedOpenFiles() && !entry.IsFolder()) {
    if (FileCore* core = files->OpenCore(entry.locator)) {
      // The open handles own the chain from now on; their last close gives it back.
      if (!MarkEntryDeleted(volume, entry)) return false;
      core->unlinked = true;
      return true;
    }
  }
  const uint32_t cluster = entry.FirstCluster();
  std::vector<uint32_t> clusters;
  const FatErrorCode walk = cluster != 0 ? volume.CollectChain(cluster, &clusters) : kFatOk;
  if (walk == kFatIoError) return false;
  if (!MarkEntryDeleted(volume, entry)) return false;
  DetachFilesOf(volume, entry);
  if (volume.FreeClusters(std::move(clusters)) && walk != kFatOk) volume.NoteLostClusters(walk);
  return true;
}

bool RemoveContents(FatVolume& volume, uint32_t cluster, uint32_t depth,
                    std::unordered_set<uint32_t>& visited) {
  if (depth > kMaxFolderDepth || !visited.insert(cluster).second) {
    volume.SetLastError(kFatCorrupt);
    return false;
  }
  std::vector<DirEntry> children;
  {
    auto stream = OpenClusterStream(volume, 1, cluster);
    DirEntry entry;
    while (ReadDirEntryInto(volume, *stream, entry)) {
      if (entry.IsDeleted() || entry.IsVolumeLabel() || IsDotEntry(entry)) continue;
      children.push_back(entry);
    }
    if (stream->HadError()) {
      volume.SetLastError(kFatIoError);
      return false;
    }
  }
  for (const DirEntry& child : children) {
    if (child.IsFolder()) {
      const uint32_t inner = child.FirstCluster();
      if (!volume.IsDataCluster(inner)) {
        volume.SetLastError(kFatCorrupt);
        return false;
      }
      if (!RemoveContents(volume, inner, depth + 1, visited)) return false;
    }
    if (!RemoveOne(volume, child)) return false;
  }
  return true;
}

bool RemoveEntryAndSubtree(FatVolume& volume, const DirEntry& entry) {
  if (entry.IsFolder()) {
    const uint32_t cluster = entry.FirstCluster();
    if (!volume.IsDataCluster(cluster)) {
      volume.SetLastError(kFatCorrupt);
      return false;
    }
    std::unordered_set<uint32_t> visited;
    visited.insert(volume.RootFolderCluster());
    const bool ok = RemoveContents(volume, cluster, 0, visited);
    if (!ok) {
      volume.FlushFsInfo();
      return false;
    }
  }
  const bool ok = RemoveOne(volume, entry);
  volume.FlushFsInfo();
  return ok;
}

// The ".." entry of a folder, found among its own entries.
DirEntry DotDotEntry(FatVolume& volume, uint32_t cluster) {
  auto stream = OpenClusterStream(volume, 1, cluster);
  DirEntry entry;
  while (ReadDirEntryInto(volume, *stream, entry)) {
    if (!entry.IsDeleted() && entry.bytes[0] == '.' && entry.bytes[1] == '.' &&
        entry.bytes[2] == ' ')
      return entry;
  }
  return DirEntry{};
}

// True when `folder` is `moved` or lies anywhere below it.
bool IsInsideTree(FatVolume& volume, uint32_t folder, uint32_t moved) {
  const uint32_t root = volume.RootFolderCluster();
  for (uint32_t depth = 0; depth <= kMaxFolderDepth; ++depth) {
    if (folder == moved) return true;
    if (folder == root || folder == 0) return false;
    const DirEntry up = DotDotEntry(volume, folder);
    if (up.IsEmpty()) return false;
    folder = up.FirstCluster();
  }
  return true;  // deeper than any real tree: refuse
}

// The first cluster of the folder an entry moves into; 0, with the last error set, when
// there is no such folder or a moved folder would land in its own tree and leave the tree.
// A destination that is a file is found, and the new entry's folder part is then no
// folder: the creation's cause.
uint32_t MoveDestination(FatVolume& volume, const DirEntry& moved,
                         const std::u16string& folderPath) {
  const DirEntry destination = LookupPath(volume, folderPath);
  if (destination.IsEmpty()) {
    volume.SetLastError(kFatNotFound);
    return 0;
  }
  const uint32_t cluster =
      destination.IsRoot() || destination.IsFolder() ? FolderCluster(volume, folderPath) : 0;
  if (cluster == 0) {
    volume.SetLastError(kFatFolderMissing);
    return 0;
  }
  // A folder into its own tree would leave the tree: that destination is no folder it may
  // go to, as for a missing one (rename(2) answers EINVAL for it as well).
  if (moved.IsFolder() && IsInsideTree(volume, cluster, moved.FirstCluster())) {
    volume.SetLastError(kFatInvalidName);
    return 0;
  }
  return cluster;
}

// Whether the short entry at `at` reads as deleted now (a failed write leaves the sector
// as the volume holds it).
bool IsMarkedDeleted(FatVolume& volume, const EntryLocator& at) {
  const uint64_t number = at.Sector();
  const uint8_t* sector = number <= 0xFFFFFFFFu ? volume.CachedSector(uint32_t(number)) : nullptr;
  return sector != nullptr && sector[at.OffsetInSector()] == kEntryDeleted;
}

// The moved entry's data stands at `placed` now (in the folder at `destinationCluster`):
// a moved folder's ".." is pointed at that folder, then the old entry goes and the open
// handles follow the entry. A failure takes everything back (`takeBack` undoes `placed`)
// and leaves code 5.
template <class TakeBack>
bool CompleteMove(FatVolume& volume, const DirEntry& moved, const DirEntry& placed,
                  uint32_t destinationCluster, TakeBack takeBack) {
  DirEntry up;
  if (moved.IsFolder()) {
    up = DotDotEntry(volume, moved.FirstCluster());
    const uint32_t parent =
        destinationCluster == volume.RootFolderCluster() ? 0 : destinationCluster;
    if (!up.IsEmpty() && up.FirstCluster() != parent) {
      DirEntry repointed = up;
      repointed.SetFirstCluster(parent);
      if (!WriteEntryBytes(volume, up.locator, repointed.bytes.data(), kEntryBytes)) {
        takeBack();
        volume.SetLastError(kFatIoError);
        return false;
      }
    } else {
      up = DirEntry{};  // nothing to take back
    }
  }
  if (!MarkEntryDeleted(volume, moved)) {
    if (IsMarkedDeleted(volume, moved.locator)) {
      // The short entry goes first: with it gone the move stands, and a long-name part
      // of the old place that could not be marked stays behind (every reader ignores
      // it). The code says so.
      RelocateFiles(volume, moved.locator, placed.locator);
      volume.SetLastError(kFatIoError);
      return true;
    }
    takeBack();
    if (!up.IsEmpty()) WriteEntryBytes(volume, up.locator, up.bytes.data(), kEntryBytes);
    volume.SetLastError(kFatIoError);
    return false;
  }
  RelocateFiles(volume, moved.locator, placed.locator);
  return true;
}

// The entry `replaced` takes the moved entry's place in one write of its short entry: it
// keeps its names (and the case flags that belong to its short name), the rest is the
// moved entry's. Only once the moved entry is gone from its old place do the replaced
// entry's clusters go, or stay with its open handles until they close.
bool ReplaceWithMoved(FatVolume& volume, const DirEntry& moved, const DirEntry& replaced,
                      uint32_t destinationCluster) {
  OpenFileTable* files = OpenFileTable::Find(volume);
  FileCore* open = replaced.IsFolder() ? nullptr : OpenCoreAt(volume, replaced.locator);
  const bool keptOpen = open != nullptr && files->KeepsDeletedOpenFiles();
  std::vector<uint32_t> clusters;
  const uint32_t cluster = replaced.FirstCluster();
  // (A crafted volume may give both entries one chain: it stays with the moved entry.)
  const bool ownChain = cluster != 0 && !keptOpen && cluster != moved.FirstCluster();
  const FatErrorCode walk = ownChain ? volume.CollectChain(cluster, &clusters) : kFatOk;
  if (walk == kFatIoError) return false;
  DirEntry placed = replaced;
  placed.bytes[entry_field::kAttr] = moved.bytes[entry_field::kAttr];
  std::copy(moved.bytes.begin() + entry_field::kCreateTenths, moved.bytes.end(),
            placed.bytes.begin() + entry_field::kCreateTenths);
  if (!WriteEntryBytes(volume, replaced.locator, placed.bytes.data(), kEntryBytes)) return false;
  const bool done = CompleteMove(volume, moved, placed, destinationCluster, [&] {
    return WriteEntryBytes(volume, replaced.locator, replaced.bytes.data(), kEntryBytes);
  });
  if (!done) return false;
  // A folder replaced takes its names and chain along (its clusters go).
  if (replaced.IsFolder() && volume.Names() != nullptr) volume.Names()->Drop(cluster);
  if (open != nullptr) {
    // The moved file's handles are at this place now; the replaced file's live on without
    // an entry, or fail.
    if (keptOpen) {
      open->unlinked = true;
    } else {
      open->detached = true;
    }
  }
  if (ownChain && volume.FreeClusters(std::move(clusters)) && walk != kFatOk)
    volume.NoteLostClusters(walk);
  volume.FlushFsInfo();
  return true;
}

}  // namespace

std::unique_ptr<CFile> OpenFileStream(FatVolume& volume, const std::u16string& path,
                                      uint32_t flags) {
  EntryPoint call(volume);
  if (path.empty()) {
    volume.SetLastError(kFatInvalidName);
    return nullptr;
  }
  const bool create = (flags & kOpenCreateOrTruncate) != 0;
  DirEntry entry;
  if (create) {
    // One reading of the folder finds the file or makes it.
    DirEntry existing;
    entry = CreateEntry(volume, path, kAttrArchive, nullptr, &existing);
    if (!entry.IsEmpty()) {
      call.ClearLastError();
      return std::make_unique<CFile>(volume, flags, entry);
    }
    if (existing.IsEmpty()) return nullptr;
    entry = existing;
  } else {
    entry = LookupPath(volume, path);
    if (entry.IsEmpty()) return nullptr;
  }
  if (entry.IsFolder() || entry.IsRoot()) {
    volume.SetLastError(kFatNotFound);
    return nullptr;
  }
  auto file = std::make_unique<CFile>(volume, flags, entry);
  if (create) {
    file->SetPosition(0);
    if (!file->Truncate()) return nullptr;
  }
  return file;
}

bool DeleteEntry(FatVolume& volume, const std::u16string& path) {
  const EntryPoint call(volume);
  if (RefusedTarget(volume, path)) return false;
  const DirEntry entry = LookupPath(volume, path);
  if (entry.IsEmpty()) return false;
  return RemoveEntryAndSubtree(volume, entry);
}

bool RemoveFolderTree(FatVolume& volume, const std::u16string& path) {
  const EntryPoint call(volume);
  if (RefusedTarget(volume, path)) return false;
  const DirEntry entry = LookupPath(volume, path);
  if (entry.IsEmpty()) return false;
  if (!entry.IsFolder()) {
    volume.SetLastError(kFatNotFound);
    return false;
  }
  return RemoveEntryAndSubtree(volume, entry);
}

bool MakeFolder(FatVolume& volume, const std::u16string& path) {
  const EntryPoint call(volume);
  DirEntry folder = CreateEntry(volume, path, kAttrFolder);
  if (folder.IsEmpty()) return false;
  uint32_t parent = FolderCluster(volume, SplitPath(path).first);
  if (parent == volume.RootFolderCluster()) parent = 0;

  uint8_t dots[2 * kEntryBytes];
  for (int k = 0; k < 2; ++k) {
    uint8_t* slot = dots + k * kEntryBytes;
    std::copy(folder.bytes.begin(), folder.bytes.end(), slot);
    std::fill(slot, slot + 11, uint8_t(' '));
    slot[0] = '.';
    if (k == 1) slot[1] = '.';
    slot[entry_field::kAttr] = kAttrFolder;
    const uint32_t cluster = k == 0 ? folder.FirstCluster() : parent;
    StoreLe16(slot + entry_field::kClusterHigh, uint16_t(cluster >> 16));
    StoreLe16(slot + entry_field::kClusterLow, uint16_t(cluster));
    StoreLe32(slot + entry_field::kSize, 0);
  }
  auto stream = OpenClusterStream(volume, 2, folder.FirstCluster());
  const bool ok = stream->Write(dots, sizeof dots);
  if (!ok) {
    // A folder without its own entries is no folder: the creation is taken back whole.
    if (MarkEntryDeleted(volume, folder)) volume.FreeChain(folder.FirstCluster());
    volume.SetLastError(kFatIoError);
  }
  volume.FlushFsInfo();
  return ok;
}

bool RenameEntry(FatVolume& volume, const std::u16string& path, const std::u16string& newName,
                 bool changeOfCase) {
  const EntryPoint call(volume);
  if (RefusedTarget(volume, path)) return false;
  const DirEntry old = LookupPath(volume, path);
  if (old.IsEmpty()) {
    volume.SetLastError(kFatNotFound);
    return false;
  }
  if (DisplayName(old) == newName) return true;
  if (IsInvalidLongName(newName)) {
    volume.SetLastError(kFatInvalidName);
    return false;
  }
  if (volume.IsReadOnly()) {
    volume.SetLastError(kFatReadOnly);
    return false;
  }
  const uint32_t folder = FolderCluster(volume, SplitPath(path).first);
  auto stream = OpenClusterStream(volume, 3, folder);
  ShortNamePlanner planner(newName);
  // The long name is the new name, always (also when it equals the short name).
  const uint32_t slots = SlotsForLongName(newName);
  DirEntry existing;
  NewEntrySpace space;
  // With changeOfCase the entry itself is no clash (it goes once the new one is written),
  // and its short name is free again.
  if (ReadFolderForNewName(volume, *stream, newName, planner, slots, &space, &existing,
                           changeOfCase ? &old : nullptr, folder)) {
    volume.SetLastError(kFatNameExists);
    return false;
  }
  if (stream->HadError()) {
    volume.SetLastError(kFatIoError);
    return false;
  }
  if (!space.shortName) {
    volume.SetLastError(kFatNameExists);
    return false;
  }
  DirEntry renamed = old;
  std::copy(space.shortName->begin(), space.shortName->end(), renamed.bytes.begin());
  if (renamed.bytes[0] == kEntryDeleted) renamed.bytes[0] = 0x05;
  renamed.bytes[entry_field::kCaseFlags] = 0;
  renamed.longName = newName;
  uint32_t at = 0;
  if (!PlaceNewEntry(volume, *stream, folder, space, slots, &at)) return false;
  stream->SetPosition(at);
  bool written = false;
  {
    // (The folder reaches the slots already: only a failed sector write fails here.)
    CauseScope cause(volume);
    written = WriteDirEntry(renamed, *stream);
    if (!written) cause.Fail(kFatIoError);
  }
  NoteEntryWritten(volume, folder, at, renamed, written, *stream);
  if (!written) return false;
  if (!MarkEntryDeleted(volume, old)) {
    volume.SetLastError(kFatIoError);
    // Gone from its old place, the entry stands renamed (see CompleteMove); otherwise
    // it is never left twice: the new one is taken back.
    if (!IsMarkedDeleted(volume, old.locator)) {
      MarkEntryDeleted(volume, renamed);
      return false;
    }
  }
  RelocateFiles(volume, old.locator, renamed.locator);
  return true;
}

bool MoveEntry(FatVolume& volume, const std::u16string& path,
               const std::u16string& destinationFolder) {
  const EntryPoint call(volume);
  if (RefusedTarget(volume, path)) return false;
  const DirEntry moved = LookupPath(volume, path);
  if (moved.IsEmpty()) {
    volume.SetLastError(kFatNotFound);
    return false;
  }
  const uint32_t destinationCluster = MoveDestination(volume, moved, destinationFolder);
  if (destinationCluster == 0) return false;
  // The moved entry keeps its own name, whichever form of it the caller used.
  const std::u16string name = DisplayName(moved);
  const std::u16string newPath =
      destinationFolder.empty() ? name : destinationFolder + u"\\" + name;
  if (!LookupPath(volume, newPath).IsEmpty()) {
    volume.SetLastError(kFatNameExists);
    return false;
  }
  // The new entry is written whole (with the moved entry's clusters) before the old
  // one goes; nothing is allocated or freed.
  const DirEntry created = CreateEntry(volume, newPath, moved.Attributes(), &moved.bytes);
  if (created.IsEmpty()) return false;
  return CompleteMove(volume, moved, created, destinationCluster, [&] {
    MarkEntryDeleted(volume, created);
    return true;
  });
}

bool FolderIsEmpty(FatVolume& volume, const std::u16string& path) {
  const EntryPoint call(volume);
  TWLFindData record{};
  std::unique_ptr<FindState> find = FindState::FindFirst(volume, path, u"*", false, record);
  for (int step = 0; record.status == TWL_FIND_ENTRY && step < 3; ++step) {
    char16_t name[TWL_FIND_NAME_CHARS];
    TWLCopyFindText(name, record.displayName);
    std::u16string_view view(name);
    if (view != u"." && view != u"..") return false;
    if (!find) break;
    find->FindNext(record);
  }
  return true;
}

bool RenameOver(FatVolume& volume, const std::u16string& path, const std::u16string& newPath,
                bool replace, RenameDone* done) {
  const EntryPoint call(volume);
  if (RefusedTarget(volume, path) || RefusedTarget(volume, newPath)) return false;
  const DirEntry moved = LookupPath(volume, path);
  if (moved.IsEmpty()) {
    volume.SetLastError(kFatNotFound);
    return false;
  }
  const auto [folderPath, name] = SplitPath(newPath);
  volume.ResetLastError();
  const DirEntry existing = LookupPath(volume, newPath);
  if (existing.IsEmpty() && volume.LastError() != kFatNotFound &&
      volume.LastError() != kFatFolderMissing)
    return false;
  const bool itself = !existing.IsEmpty() && existing.locator == moved.locator;
  if (!existing.IsEmpty() && !itself) {
    int32_t refusal = kFatOk;
    if (!replace) {
      refusal = kFatNameExists;
    } else if (existing.IsFolder() != moved.IsFolder()) {
      refusal = existing.IsFolder() ? kFatTargetIsFolder : kFatTargetIsFile;
    } else if (existing.IsFolder() && !FolderIsEmpty(volume, newPath)) {
      refusal = kFatFolderNotEmpty;
    }
    if (refusal != kFatOk) {
      volume.SetLastError(refusal);
      return false;
    }
  }
  if (done != nullptr) *done = RenameDone{moved.locator, moved.locator, EntryLocator{}};
  // The entry itself: a name in another case is a change of case; its own name, or its
  // short name, changes nothing.
  const std::u16string own = DisplayName(moved);
  if (itself && (own == name || !NamesEqualIgnoringCase(own, name))) return true;
  // A name FAT cannot hold is refused before anything changes.
  if (IsInvalidLongName(name)) {
    volume.SetLastError(kFatInvalidName);
    return false;
  }
  const uint32_t destinationCluster = MoveDestination(volume, moved, folderPath);
  if (destinationCluster == 0) return false;
  if (itself) {
    if (!RenameEntry(volume, path, name, true)) return false;
    if (done != nullptr) done->to = LookupPath(volume, newPath).locator;
    return true;
  }
  if (volume.IsReadOnly()) {
    volume.SetLastError(kFatReadOnly);
    return false;
  }
  if (!existing.IsEmpty()) {
    if (!ReplaceWithMoved(volume, moved, existing, destinationCluster)) return false;
    if (done != nullptr) *done = RenameDone{moved.locator, existing.locator, existing.locator};
    return true;
  }
  // A new entry in the destination, whose short name is planned among the entries there;
  // it holds the moved entry's clusters before the old entry goes.
  volume.ResetLastError();
  const DirEntry created = CreateEntry(volume, newPath, moved.Attributes(), &moved.bytes);
  if (created.IsEmpty()) return false;
  const bool moveDone = CompleteMove(volume, moved, created, destinationCluster, [&] {
    MarkEntryDeleted(volume, created);
    return true;
  });
  if (moveDone && done != nullptr) done->to = created.locator;
  return moveDone;
}

bool ExchangeEntries(FatVolume& volume, const std::u16string& path, const std::u16string& other) {
  const EntryPoint call(volume);
  if (RefusedTarget(volume, path) || RefusedTarget(volume, other)) return false;
  const DirEntry first = LookupPath(volume, path);
  if (first.IsEmpty()) return false;
  const DirEntry second = LookupPath(volume, other);
  if (second.IsEmpty()) return false;
  if (first.locator == second.locator) return true;
  // One sector write swaps both entries, or nothing is done: two writes would leave both
  // names on one chain (and the other chain lost) when the second does not happen. Two
  // entries of one sector share their folder, so a folder's ".." needs no change.
  if (first.locator.Sector() != second.locator.Sector()) {
    volume.SetLastError(kFatInvalidArgument);
    return false;
  }
  if (volume.IsReadOnly()) {
    volume.SetLastError(kFatReadOnly);
    return false;
  }
  const uint64_t number = first.locator.Sector();
  const uint8_t* sector = number <= 0xFFFFFFFFu ? volume.CachedSector(uint32_t(number)) : nullptr;
  if (sector == nullptr) {
    volume.SetLastError(kFatIoError);
    return false;
  }
  const DirEntry& low = first.locator.byteOffset < second.locator.byteOffset ? first : second;
  const DirEntry& high = &low == &first ? second : first;
  const uint32_t from = low.locator.OffsetInSector();
  const uint32_t span = high.locator.OffsetInSector() + kEntryBytes - from;
  uint8_t bytes[kSectorBytes];
  std::memcpy(bytes, sector + from, span);
  // Each place keeps its names (with the case flags of its short name) and takes the
  // other entry's kind, times, clusters and size.
  auto takeOver = [&](const DirEntry& place, const DirEntry& data) {
    uint8_t* at = bytes + (place.locator.OffsetInSector() - from);
    at[entry_field::kAttr] = data.bytes[entry_field::kAttr];
    std::copy(data.bytes.begin() + entry_field::kCreateTenths, data.bytes.end(),
              at + entry_field::kCreateTenths);
  };
  takeOver(low, high);
  takeOver(high, low);
  FileCore* lowOpen = OpenCoreAt(volume, low.locator);
  FileCore* highOpen = OpenCoreAt(volume, high.locator);
  if (!WriteEntryBytes(volume, low.locator, bytes, span)) return false;
  // The open files follow their data.
  if (lowOpen != nullptr) lowOpen->locator = high.locator;
  if (highOpen != nullptr) highOpen->locator = low.locator;
  return true;
}

uint8_t GetAttributes(FatVolume& volume, const std::u16string& path) {
  const EntryPoint call(volume);
  if (path.empty()) return 0;
  const DirEntry entry = LookupPath(volume, path);
  return entry.IsEmpty() ? 0xFF : entry.Attributes();
}

void SetAttributes(FatVolume& volume, const std::u16string& path, uint8_t value) {
  const EntryPoint call(volume);
  if (RefusedTarget(volume, path)) return;
  const DirEntry entry = LookupPath(volume, path);
  if (entry.IsEmpty()) return;
  // The folder and label bits say what an entry is; they are not changed here.
  const uint8_t kindBits = kAttrFolder | kAttrVolumeLabel;
  const uint8_t stored = entry.Attributes();
  const uint8_t updated = uint8_t((value & ~kindBits) | (stored & kindBits));
  if (updated == stored) return;
  WriteEntryBytes(
      volume,
      EntryLocator{entry.locator.byteOffset + entry_field::kAttr, entry.locator.sectorSize, 0},
      &updated, 1);
}

void GetDateTime(FatVolume& volume, const std::u16string& path, uint32_t selector,
                 TWLDateTime* out) {
  const EntryPoint call(volume);
  if (!out) return;
  if (path.empty()) {
    *out = NowDateTime();
    return;
  }
  const DirEntry entry = LookupPath(volume, path);
  if (entry.IsEmpty()) {
    *out = UnpackDosDateTime(0, 0, 0);
    return;
  }
  if (selector > 2) {
    volume.SetLastError(kFatInvalidArgument);
    return;
  }
  *out = EntryDateTime(entry.bytes, selector);
}

void SetDateTime(FatVolume& volume, const std::u16string& path, uint32_t selector,
                 const TWLDateTime& in) {
  const EntryPoint call(volume);
  if (RefusedTarget(volume, path)) return;
  DirEntry entry = LookupPath(volume, path);
  if (entry.IsEmpty()) return;
  switch (selector) {
    case 0:
      PackCreationTime(entry.bytes, in);
      break;
    case 1:
      PackAccessDate(entry.bytes, in);
      break;
    case 2:
      PackWriteTime(entry.bytes, in);
      break;
    default:
      volume.SetLastError(kFatInvalidArgument);
      return;
  }
  WriteEntryBytes(volume, entry.locator, entry.bytes.data(), kEntryBytes);
}

uint32_t FileSizeOf(FatVolume& volume, const std::u16string& path) {
  const EntryPoint call(volume);
  if (path.empty()) return 0;
  const DirEntry entry = LookupPath(volume, path);
  if (entry.IsEmpty()) return 0xFFFFFFFFu;
  return entry.IsFolder() ? 0 : entry.Size();
}

std::string VolumeLabel(FatVolume& volume) {
  const EntryPoint call(volume);
  auto stream = OpenClusterStream(volume, 1, volume.RootFolderCluster());
  DirEntry first;
  if (!ReadDirEntryInto(volume, *stream, first) || first.IsDeleted() ||
      first.Attributes() != kAttrVolumeLabel)
    return {};
  size_t length = 11;
  while (length > 0 && first.bytes[length - 1] == ' ') --length;
  return std::string(reinterpret_cast<const char*>(first.bytes.data()), length);
}

}  // namespace VespRawDetail
