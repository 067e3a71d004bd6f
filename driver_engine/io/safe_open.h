// The one way the engine and the driver stand-in open a file they read or write directly:
// container files being created or written in place, the sources of copies, glued files
// and partition images, the existing files an output replaces (io/output_file.h), and the
// files and devices the stand-in serves.
//
// An existing name is looked at before it is opened (platform/checked_open.h), so only a
// regular file, or a block device where the caller allows one, is ever opened; a link as
// the last component is refused unless the caller follows links; a file is made only at a
// free name (mode 0600, a link there counts as taken); a target is never one of the files
// the operation reads (same device and inode, so a second name or a hard link is caught);
// a regular file is locked (flock and an open-file-description lock, so that a holder of
// either kind keeps its file) before anything in it is changed, and emptied only then.
// The opens do not block on a FIFO and never make a terminal ours.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>
#include <optional>

#include "driver_engine/io/host_file.h"
#include "platform/checked_open.h"
#include "platform/path_walk.h"

namespace vesp::driver {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of an open file, or of the file a path names (links followed); nullopt when
// it cannot be had.
std::optional<FileIdentity> IdentityOfFd(int fd);
std::optional<FileIdentity> IdentityOfPath(const char* path);

enum class TargetOpen {
  kOpened,
  kFailed,    // cannot be opened or created, or is of a kind not accepted
  kSameFile,  // it is one of the files the operation reads
  kBusy,      // another holds it locked, or a block device is in use
  kNotOwned,  // an existing file of another user where only the caller's own is taken, or
              // (with privateOnly) one another user could write or reach by a second name
};

enum class OpenLock { kNone, kShared, kExclusive };

struct OpenRules {
  int access = O_RDONLY;                          // O_RDONLY, O_WRONLY or O_RDWR
  unsigned kinds = platform::kAcceptRegularFile;  // what an existing name may be
  bool followLinks = false;                       // in the last component (links in the
                                                  // folders on the way are followed)
  bool create = false;                            // make it at a free name
  bool ownedOnly = false;                         // an existing file must be the caller's
  bool privateOnly = false;                       // and one link, no write bit for others
  bool exclusiveDevice = false;                   // a block device only as its sole user
  OpenLock lock = OpenLock::kNone;                // taken on regular files
  bool truncate = false;                          // empty it once it is locked
  std::initializer_list<std::optional<FileIdentity>> keep{};  // never one of these
};

struct OpenOutcome {
  TargetOpen status = TargetOpen::kFailed;
  int error = 0;         // errno behind kFailed
  bool created = false;  // made at a free name by this open
  struct stat info {};   // the opened inode
};

// Opens path under rules into out (left alone unless kOpened). The lock lasts as long as
// the descriptor. The path is walked one component at a time (platform/path_walk.h): a
// write (any access but O_RDONLY) through a link of another user's anywhere on the way
// fails with EACCES; a read follows any link.
OpenOutcome OpenFileSafely(const char* path, const OpenRules& rules, HostFile& out);
// The same for a path walked already (with followLinks as rules has it).
OpenOutcome OpenWalked(const platform::WalkedPath& walked, const OpenRules& rules, HostFile& out);

// Both lock kinds over the whole file, without waiting; false when another holds either.
// A descriptor open for reading only gets a read byte-range lock, which keeps every
// writer out all the same.
bool LockWholeFile(int fd, bool exclusive, bool writable);

// Opens the image file or block device behind a partition as its only user: a block
// device exclusively (which fails while it is mounted or claimed by another), an image
// file under an exclusive lock. Five tries 50 ms apart before kBusy; the outcome's error
// says why a kFailed failed.
OpenOutcome OpenPartitionFile(const char* hostPath, bool forWriting, HostFile& out);
// The same for an absolute host path only.
TargetOpen OpenPartitionHost(const char* hostPath, bool forWriting, HostFile& out);

// Opens a regular file for reading; a closed HostFile when it cannot be opened or is no
// regular file. With shareRead a shared lock is taken, and the open refused while another
// holds the file locked for writing (our writers lock what they change), so the file
// cannot change under the reader.
HostFile OpenSourceFile(const char* path, bool shareRead);

}  // namespace vesp::driver
