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
  platform::WalkedPath walked;
  if (path.empty() || path[0] != '/') {
    errno = ENOENT;
    return platform::UniqueFd();
  }
  if (!platform::WalkPath(path, true, walked)) return platform::UniqueFd();
  constexpr unsigned kKinds = platform::kAcceptRegularFile | platform::kAcceptBlockDevice;
  // Never blocks on a FIFO put at the name, never makes a terminal ours.
  auto open = [&](int access) {
    const int flags = access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    return platform::UniqueFd(
        walked.reached.ok()
            ? platform::OpenCheckedHandle(walked.reached.get(), flags, kKinds, nullptr)
            : platform::OpenCheckedFileAt(walked.folder.get(), walked.name, flags, kKinds,
                                          nullptr));
  };
  // Somebody else's link on the way could lead a write anywhere the caller may write.
  platform::UniqueFd file;
  if (walked.linksTrusted) file = open(O_RDWR);
  if (!file.ok() && (!walked.linksTrusted || CannotWrite(errno))) file = open(O_RDONLY);
  if (!file.ok()) return file;
  const int flags = fcntl(file.get(), F_GETFL);
  if (flags >= 0) fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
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
