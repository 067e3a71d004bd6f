// The file a request to the driver names, opened by the engine itself and passed along
// with the request. The driver is another process: a path it walked would mean what it
// means there (/proc/self/fd/8 is the driver's descriptor 8, not the caller's), so the
// path is walked once, here, in the caller's process, and the driver is handed the file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace vesp::driver {

// Opens the host file or block device at the absolute path as the driver serves it: for
// reading and writing when every link on the way is the caller's or root's and the caller
// may write it, else for reading only. Not open, with errno set, when it cannot be opened
// or is of another kind (EINVAL).
platform::UniqueFd OpenFileForDriver(const std::string& path);

// What the absolute path leads to now, walked in this process as OpenFileForDriver walks
// it: the inode and whether every link on the way is the caller's or root's; nullopt when
// it leads nowhere.
struct PathLeadsTo {
  dev_t device = 0;
  ino_t inode = 0;
  bool linksTrusted = true;
};
std::optional<PathLeadsTo> WherePathLeads(const std::string& path);

}  // namespace vesp::driver
