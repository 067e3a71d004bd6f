#include "driver_engine/link/passed_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/checked_open.h"
#include "platform/path_walk.h"

namespace vesp::driver {
namespace {

bool CannotWrite(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY;
}

}  // namespace

platform::UniqueFd OpenFileForDriver(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    errno = ENOENT;
    return platform::UniqueFd();
  }
  // Somebody else's link on the way could lead a write anywhere the caller may write: such
  // a file, like one the caller may not write, goes to the driver for reading only.
  platform::UniqueFd file(platform::OpenContainerFile(path, true, nullptr));
  if (!file.ok() && CannotWrite(errno)) {
    file = platform::UniqueFd(platform::OpenContainerFile(path, false, nullptr));
  }
  return file;
}

std::optional<PathLeadsTo> WherePathLeads(const std::string& path) {
  platform::WalkedPath walked;
  if (path.empty() || path[0] != '/' || !platform::WalkPath(path, true, walked)) {
    return std::nullopt;
  }
  struct stat info {};
  const int seen = walked.reached.ok()
                       ? fstat(walked.reached.get(), &info)
                       : fstatat(walked.folder.get(), walked.name.c_str(), &info, AT_SYMLINK_NOFOLLOW);
  if (seen != 0) return std::nullopt;
  return PathLeadsTo{info.st_dev, info.st_ino, walked.linksTrusted};
}

}  // namespace vesp::driver
