// Which files other programs hold open: a copy an editor still has open is not wiped under
// it, since the editor's next save would go into a deleted file.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <vector>

namespace vesp::browser {

struct TFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // the file's name in its folder, without the folder
};

// For each file, whether a process other than this one has a descriptor open on it, as far
// as /proc shows (the processes of this user). One walk over /proc for all of them.
std::vector<bool> HeldByOtherProcesses(std::span<const TFileIdentity> files);

}  // namespace vesp::browser
