#include "platform/path_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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

void EndAt(WalkedPath& out, UniqueFd folder, std::string name, bool trusted) {
  out.folder = std::move(folder);
  out.name = std::move(name);
  out.reached = UniqueFd();
  out.linksTrusted = trusted;
}

}  // namespace

bool IsProcLink(int link) {
  struct statfs system {};
  return fstatfs(link, &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

bool WalkPath(const std::string& path, bool followLast, WalkedPath& out, ProcLinks procLinks) {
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
      EndAt(out, std::move(folder), std::move(component), trusted);
      return true;
    }
    UniqueFd next(openat(folder.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) {
      if (!last || errno != ENOENT) return false;
      EndAt(out, std::move(folder), std::move(component), trusted);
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
      if (IsProcLink(next.get())) {
        if (procLinks == ProcLinks::kRefuse) {
          errno = EXDEV;
          return false;
        }
        // The kernel's own way: its text may name what the link no longer leads to
        // ("... (deleted)", a name taken by another file since).
        UniqueFd followed(openat(folder.get(), component.c_str(), O_PATH | O_CLOEXEC));
        if (!followed.ok()) return false;
        struct stat reached {};
        if (fstat(followed.get(), &reached) != 0) return false;
        if (S_ISDIR(reached.st_mode)) {
          folder = std::move(followed);
          if (last) {
            EndAt(out, std::move(folder), ".", trusted);
            return true;
          }
          continue;
        }
        if (!last) {
          errno = ENOTDIR;
          return false;
        }
        out.folder = UniqueFd();
        out.name.clear();
        out.reached = std::move(followed);
        out.linksTrusted = trusted;
        return true;
      }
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
      EndAt(out, std::move(folder), std::move(component), trusted);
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
