// Which files other programs hold open: a copy an editor still has open is neither taken
// back while the container stays open nor wiped under it at the close, since the editor's
// next save would go into a deleted file. The watcher and the close ask the same question
// here, so that they never decide differently about one copy.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vesp::browser {

struct TFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // the file's name in its folder, without the folder
};

// Whether any open file description other than fd refers to fd's regular file; name is
// the file's name in its folder. The kernel answers through a write lease, which it grants
// only while nobody else has the file open, whoever and wherever the other opener is, and
// also counts a mapping whose descriptor was closed. Where the file system grants no
// leases (a network or FUSE mount) or not for this file (not ours), the processes' open
// descriptors in /proc answer instead.
bool HeldByOtherPrograms(int fd, const std::string& name);

// The lease's part of that answer: nothing when the lease cannot tell, and /proc must.
std::optional<bool> HeldPerLease(int fd);

// For each file, whether a process other than this one has a descriptor open on it, as far
// as /proc shows (the processes of this user). One walk over /proc for all of them.
std::vector<bool> HeldByOtherProcesses(std::span<const TFileIdentity> files);

}  // namespace vesp::browser
