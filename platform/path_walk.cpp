#include "platform/path_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vesp::platform {
namespace {

// Puts the components of text in front of those still to walk (pending is walked from
// its back). A text that ends in a slash names a folder: its last component is ".".
void PutInFront(const std::string& text, std::vector<std::string>& pending) {
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t slash = text.find('/', start);
    const size_t end = slash == std::string::npos ? text.size() : slash;
    if (end > start) components.push_back(text.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!text.empty() && text.back() == '/') components.emplace_back(".");
  for (auto it = components.rbegin(); it != components.rend(); ++it) pending.push_back(*it);
}

UniqueFd OpenFolderOf(const std::string& text) {
  return UniqueFd(open(text[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

bool WalkPath(const std::string& path, bool followLast, WalkedPath& out) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  UniqueFd folder = OpenFolderOf(path);
  if (!folder.ok()) return false;
  std::vector<std::string> pending;
  PutInFront(path, pending);
  bool trusted = true;
  int links = 0;
  const uid_t caller = geteuid();
  // Each turn takes one component; a link puts at most PATH_MAX bytes of components back,
  // and only kMostLinksFollowed links are followed, so the walk ends.
  while (!pending.empty()) {
    std::string component = std::move(pending.back());
    pending.pop_back();
    const bool last = pending.empty();
    if (last && !followLast) {
      out.folder = std::move(folder);
      out.name = std::move(component);
      out.linksTrusted = trusted;
      return true;
    }
    UniqueFd next(openat(folder.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) {
      if (!last || errno != ENOENT) return false;
      out.folder = std::move(folder);
      out.name = std::move(component);
      out.linksTrusted = trusted;
      return true;
    }
    struct stat info {};
    if (fstat(next.get(), &info) != 0) return false;
    if (S_ISLNK(info.st_mode)) {
      if (++links > kMostLinksFollowed) {
        errno = ELOOP;
        return false;
      }
      if (info.st_uid != caller && info.st_uid != 0) trusted = false;
      char target[PATH_MAX];
      const ssize_t length = readlinkat(next.get(), "", target, sizeof target);
      if (length < 0) return false;
      if (static_cast<size_t>(length) >= sizeof target) {
        errno = ENAMETOOLONG;
        return false;
      }
      if (length == 0) {
        errno = ENOENT;
        return false;
      }
      const std::string text(target, static_cast<size_t>(length));
      if (text[0] == '/') {
        folder = OpenFolderOf(text);
        if (!folder.ok()) return false;
      }
      PutInFront(text, pending);
      if (pending.empty()) pending.emplace_back(".");
      continue;
    }
    if (last) {
      out.folder = std::move(folder);
      out.name = std::move(component);
      out.linksTrusted = trusted;
      return true;
    }
    if (!S_ISDIR(info.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    folder = std::move(next);
  }
  // Never reached: every text put in front holds a component, and the last one returns.
  errno = ENOENT;
  return false;
}

}  // namespace vesp::platform
