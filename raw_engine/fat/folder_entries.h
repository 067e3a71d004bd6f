// The entries of folders: paths inside a volume (backslash-separated, empty for the root)
// split and resolved to an entry or a folder's first cluster, folders walked for a name,
// and a new entry placed in a run of free slots or at a folder's end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "raw_engine/fat/dir_entry.h"
#include "raw_engine/fat/fat_names.h"
#include "raw_engine/fat/fat_stream.h"

namespace VespRawDetail {

class FatVolume;

// {folder part, name part}; the folder part is empty for the root.
std::pair<std::u16string, std::u16string> SplitPath(const std::u16string& path);

// The entry at `path` (the root's own entry for the empty path); the empty entry when it
// does not exist (code 12) or on a read failure.
DirEntry LookupPath(FatVolume& volume, const std::u16string& path);

// An entry of a file open on the volume shows what its handles see now (size and first
// cluster), not what was last written into the entry.
void ShowOpenFileState(FatVolume& volume, DirEntry& entry);

// True when a folder on `path` (the last part included) leads to a folder that lies above
// it on the same path: a crafted volume whose folder points back at an ancestor, which
// would make the path endless. False also when the path does not resolve.
bool PathRevisitsFolder(FatVolume& volume, const std::u16string& path);
// First cluster of the folder at `path` (the root's for the empty path); 0 when there is
// no such folder.
uint32_t FolderCluster(FatVolume& volume, const std::u16string& path);

// What one reading of a folder tells of a new entry about to be added to it.
struct NewEntrySpace {
  uint32_t end = 0;  // behind the last short entry: where a new entry goes
  // The short name planned for the new entry; none when every numeric tail is taken.
  std::optional<ShortName11> shortName;
  // Whether the reading also looked for free slots (a folder held by its names is looked
  // at only when the end cannot take the entry), and what it found: the first run of free
  // slots long enough for the entry, and where the free slots begin that reach up to the
  // end mark.
  bool slotsSought = false;
  bool runFound = false;
  uint32_t run = 0;
  bool tailFound = false;
  uint32_t tail = 0;
};

// Reads a folder once for a name about to be added to it: true when `name` is taken (that
// entry in `existing`); otherwise `space` receives the folder's end, where a new entry
// goes (over any long-name slots left without their short entry), the short name
// `planner` chooses among the short names in use, and free runs of `slots` slots. Only
// entries that can bear the name are decoded. `leaving`, when given, is an entry of this
// folder that goes once the new one is written (a rename that changes only the case): it
// is neither a clash nor a short name in use. With the folder's first cluster, the names
// the volume holds of it (folder_names.h) answer instead of a reading.
bool ReadFolderForNewName(FatVolume& volume, IFatStream& folder, const std::u16string& name,
                          ShortNamePlanner& planner, uint32_t slots, NewEntrySpace* space,
                          DirEntry* existing, const DirEntry* leaving = nullptr,
                          uint32_t folderCluster = 0);

// Where a new entry of `slots` slots goes in the folder that `space` was read of.
// - The exports (a volume that holds no names): at its end while the folder can take it
//   there (no folder is bigger than 65,536 slots, the fixed root never grows, and a chain
//   that ends before needs free clusters to grow by); when the end cannot, the first run of
//   slots of deleted entries long enough for it.
// - The mount (a volume that holds the names of its folders), as a local FAT file system
//   places it: the first run of free slots long enough for it (never right behind a
//   long-name slot), the folder growing only when there is none, so that a folder keeps
//   the size of the names it holds however often they come and go.
// False when nothing can take it (code kFatFolderFull, or the cause that kept the folder
// from growing).
bool PlaceNewEntry(FatVolume& volume, IFatStream& folder, uint32_t folderCluster,
                   const NewEntrySpace& space, uint32_t slots, uint32_t* at);

// What a local FAT file system shows of a folder in its attributes: the folders among its
// entries in use ("." and ".." left out) and the bytes its slots take (its cluster chain;
// the fixed root: its region). From the names the volume holds of the folder when it
// holds them (read once, then kept), else from a walk. False when the folder cannot be
// read.
struct FolderShape {
  uint32_t subfolders = 0;
  uint64_t bytes = 0;
};
bool ShapeOfFolder(FatVolume& volume, uint32_t cluster, FolderShape* shape);

// Creates an entry with `attribute` at `path`. A folder gets one zero-filled cluster;
// a file owns none until it is written. With `takeOver`, the new entry takes bytes 13 to
// 31 (time stamps, first cluster, size) from that entry instead and allocates nothing
// (moving an entry). The empty entry on failure (codes 6, 4, 8, 5). With `existing`, a
// name already in the folder is handed back there instead (no code): one reading of the
// folder serves both "find" and "create"; an existing entry is found there under any name
// it has, also one the rule for new names refuses.
DirEntry CreateEntry(FatVolume& volume, const std::u16string& path, uint8_t attribute,
                     const ShortEntryBytes* takeOver = nullptr, DirEntry* existing = nullptr);

}  // namespace VespRawDetail
