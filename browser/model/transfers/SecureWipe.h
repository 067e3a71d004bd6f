// Overwriting and removing plain copies on the local disk. A copy is opened without
// following a link, only a regular file is overwritten, a file that has other hard links
// is only unlinked (its data belongs to the other names too), and the rename to the
// neutral name never replaces anything.
//
// What this cannot promise: on journaling or copy-on-write file systems, snapshots and
// flash media with wear levelling, old blocks may survive elsewhere on the device.
#pragma once

#include "browser/model/transfers/LocalTree.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

namespace vesp::browser {

// The name a wiped file gets in its own folder before it is deleted.
extern const char kWipeReplacementName[];  // "ZZZ...Z.ZZZ": 40 letters Z, ".ZZZ"

// The byte a pass writes: 0x3E when the passes left are even, 0xC1 when odd.
constexpr unsigned char WipePattern(int passesLeft) { return passesLeft % 2 == 0 ? 0x3E : 0xC1; }

enum class WipeResult {
  Wiped,       // overwritten (when it held bytes), renamed and deleted
  Missing,     // nothing under the name
  NotRegular,  // a link, folder or device: left alone
  HardLinked,  // other names share the data: unlinked without overwriting
  Cancelled,   // stopped during the passes; removed, but not fully overwritten
  Failed,      // see error
};

struct WipeOutcome {
  WipeResult result = WipeResult::Failed;
  int error = 0;         // errno of a failure
  bool removed = false;  // the name is gone
};

// Called after every block written with the bytes of this file written so far; true
// stops the passes.
using WipeBlockDone = std::function<bool(uint64_t written)>;

// Overwrites path `passes` times (patterns as above) in blocks of blockSize, flushing to
// the disk after each pass, then renames it to the replacement name and deletes it. An
// empty file is deleted at once.
WipeOutcome WipeOneFile(const QString& path, int passes, uint32_t blockSize,
                        const WipeBlockDone& afterBlock);

// The same for the file at relative below the tree's root, walked from the root's
// descriptor without following a link at any step.
WipeOutcome WipeOneFileIn(const TLocalTree& tree, const QString& relative, int passes,
                          uint32_t blockSize, const WipeBlockDone& afterBlock);

// The block the wiping job writes: a tenth of the file, at most 1 MiB; 640 KiB for files
// under 10 bytes.
uint32_t WipeJobBlockSize(uint64_t size);

// The utility: up to 5 attempts, 50 ms apart; true when the file was deleted. Progress
// gets (written, total).
bool WipeFile(const QString& path, int passes, bool overwrite, bool renameFirst,
              const std::function<void(uint64_t written, uint64_t total)>& progress);

// The entries below a private folder of ours, deepest first, folders after their
// contents: regular files (to wipe) and everything else (to remove). Links are never
// followed. Bounded in depth and count.
struct FolderSweep {
  QStringList files;     // regular files
  QStringList others;    // links, devices, sockets: removed, never overwritten
  QStringList folders;   // subfolders, deepest first; the folder itself last
  bool complete = true;  // false when a bound or an unreadable folder stopped the walk
};
FolderSweep ListPrivateFolder(const QString& folder);

// Removes the non-file entries and the (then empty) folders of a sweep; false when any
// remains.
bool RemoveSweptFolders(const FolderSweep& sweep);

}  // namespace vesp::browser
