// The operations a caller performs on paths of an open volume: open or create files,
// delete, make and remove folders, rename, move, attributes, time stamps, sizes and the
// volume label. Failures leave their code in the volume's last error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "raw_engine/fat/entry_locator.h"
#include "raw_engine/fat/fat_datetime.h"
#include "raw_engine/fat/fat_file.h"

namespace VespRawDetail {

class FatVolume;

// Open flag bit 2 (value 4): create a missing file, truncate an existing one.
constexpr uint32_t kOpenCreateOrTruncate = 4;

std::unique_ptr<CFile> OpenFileStream(FatVolume& volume, const std::u16string& path,
                                      uint32_t flags);
// A folder goes with its whole subtree.
bool DeleteEntry(FatVolume& volume, const std::u16string& path);
bool RemoveFolderTree(FatVolume& volume, const std::u16string& path);
bool MakeFolder(FatVolume& volume, const std::u16string& path);
// A new name that differs from the entry's own only in case clashes with the entry itself
// (code 4) unless changeOfCase is set.
bool RenameEntry(FatVolume& volume, const std::u16string& path, const std::u16string& newName,
                 bool changeOfCase = false);
bool MoveEntry(FatVolume& volume, const std::u16string& path,
               const std::u16string& destinationFolder);
// True when the folder at `path` holds nothing but "." and "..".
bool FolderIsEmpty(FatVolume& volume, const std::u16string& path);
// Where a rename took the entry from and to, and the place of the entry it replaced (empty
// when none): for a caller that keeps state by an entry's place.
struct RenameDone {
  EntryLocator from;
  EntryLocator to;
  EntryLocator replaced;
};
// Gives the entry at `path` the path `newPath` (another name, another folder or both) as
// a local file system renames. An entry at `newPath` other than the moved one is replaced
// when `replace` is set and it is of the same kind and, for a folder, empty: its names
// stay, its clusters go once the moved entry has left its old place (a replaced file that
// is open lives on with its handles where the volume keeps deleted open files). Otherwise
// it is refused: code 4 without `replace`, kFatTargetIsFolder or kFatTargetIsFile for the
// other kind, kFatFolderNotEmpty for a folder with entries. `newPath` reaching the entry
// itself changes the case of its name when it differs in case only, and nothing
// otherwise. A folder cannot go into its own tree (code 7). A failure leaves both entries
// as they were; `done` (when given) says what moved on success.
bool RenameOver(FatVolume& volume, const std::u16string& path, const std::u16string& newPath,
                bool replace = true, RenameDone* done = nullptr);
// Swaps what the entries at `path` and `other` are (kind, times, clusters, size) while
// each place keeps its names, in one write: refused (code 7) unless both short entries lie
// in one sector (and so in one folder).
bool ExchangeEntries(FatVolume& volume, const std::u16string& path, const std::u16string& other);
// 0xFF when the path does not exist, 0 for the root.
uint8_t GetAttributes(FatVolume& volume, const std::u16string& path);
void SetAttributes(FatVolume& volume, const std::u16string& path, uint8_t value);
void GetDateTime(FatVolume& volume, const std::u16string& path, uint32_t selector,
                 TWLDateTime* out);
void SetDateTime(FatVolume& volume, const std::u16string& path, uint32_t selector,
                 const TWLDateTime& in);
// 0xFFFFFFFF when the path does not exist.
uint32_t FileSizeOf(FatVolume& volume, const std::u16string& path);
// Up to 11 bytes as stored; empty when the root's first entry is no label.
std::string VolumeLabel(FatVolume& volume);

}  // namespace VespRawDetail
