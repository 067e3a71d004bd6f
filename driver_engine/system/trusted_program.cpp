#include "driver_engine/system/trusted_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vesp::driver {
namespace {

// The driver runs with the rights of whoever starts it, which may be root: nobody but root
// and that user may be able to change what runs, so neither the program nor any folder on
// its way may be writable by anyone else.
bool TrustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

// A folder others may write to still holds its entries in place when it is sticky: only
// an entry's owner (or root) can rename or remove it there. So the shared temporary folder
// may lie on the way as long as the next step down belongs to root or the caller.
bool TrustedFolder(const struct stat& folder, const struct stat& next) {
  if (!S_ISDIR(folder.st_mode) || !TrustedOwner(folder.st_uid)) return false;
  if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (folder.st_mode & S_ISVTX) != 0 && TrustedOwner(next.st_uid);
}

bool MayExecute(const struct stat& info) {
  if (geteuid() == 0) return (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  if (info.st_uid == geteuid()) return (info.st_mode & S_IXUSR) != 0;
  if (info.st_gid == getegid()) return (info.st_mode & S_IXGRP) != 0;
  return (info.st_mode & S_IXOTH) != 0;
}

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace

int OpenDriverProgram(const std::string& path) {
  if (path.empty() || path[0] != '/') return -1;
  // The folders the path names as given, links and all: a link may only sit where nobody
  // else can change it.
  const std::vector<std::string> given = Components(path);
  if (given.empty()) return -1;
  std::string prefix;
  struct stat folderInfo {};
  struct stat nextInfo {};
  if (stat("/", &folderInfo) != 0) return -1;
  for (size_t i = 0; i < given.size(); ++i) {
    const std::string next = prefix + "/" + given[i];
    if (lstat(next.c_str(), &nextInfo) != 0 || !TrustedFolder(folderInfo, nextInfo)) return -1;
    if (i + 1 == given.size()) break;
    prefix = next;
    if (stat(prefix.c_str(), &folderInfo) != 0) return -1;
  }
  // Then the path without links, walked one folder at a time without following any, down to
  // the program, which is opened once: what was checked is what runs.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return -1;
  const std::vector<std::string> parts = Components(resolved);
  std::free(resolved);
  if (parts.empty()) return -1;
  int folder = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  if (fstat(folder, &folderInfo) != 0) {
    close(folder);
    return -1;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next =
        openat(folder, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(folder);
    if (next < 0) return -1;
    if (fstat(next, &nextInfo) != 0 || !TrustedFolder(folderInfo, nextInfo)) {
      close(next);
      return -1;
    }
    folder = next;
    folderInfo = nextInfo;
  }
  const int program = openat(folder, parts.back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  close(folder);
  if (program < 0) return -1;
  struct stat info {};
  if (fstat(program, &info) != 0 || !TrustedFolder(folderInfo, info) || !S_ISREG(info.st_mode) ||
      !TrustedOwner(info.st_uid) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      !MayExecute(info)) {
    close(program);
    return -1;
  }
  return program;
}

}  // namespace vesp::driver
