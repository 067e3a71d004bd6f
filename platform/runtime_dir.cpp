/*
 * Finds and makes the per-user runtime folder and private temporary folders, and each folder
 * passes EnsurePrivateDirectory before its path is returned. XDG_RUNTIME_DIR and TMPDIR are used
 * only when they hold absolute paths. CreatePrivateTempDirectory builds on RuntimeDirectory and
 * falls back to the temporary folder. SessionTempDirectory makes one such folder and keeps it
 * behind a mutex.
 */
#include "platform/runtime_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace vesp::platform {
namespace {

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

}  // namespace

bool EnsurePrivateDirectory(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  // An existing entry (EEXIST) passes here whatever it is; the open and fstat below decide whether
  // it is acceptable.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // Open without following a link, then check what was opened, so that the checked folder
  // is the one in place.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A link in place of the folder makes the O_NOFOLLOW open fail, so it is refused here.
  if (fd < 0) return false;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
  // Only group and other bits are tested: mode 0755 has 055 set and is narrowed through the open
  // descriptor, so the folder changed is the folder just checked.
  if (ok && (info.st_mode & 077) != 0) ok = fchmod(fd, 0700) == 0;
  close(fd);
  return ok;
}

std::string TemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  if (IsAbsolute(tmp)) return tmp;
  return "/tmp";
}

std::string RuntimeDirectoryPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (IsAbsolute(runtime)) return std::string(runtime) + "/vesp";
  // For example, with no usable runtime variable, no TMPDIR and uid 1000, this gives
  // /tmp/vesp-1000.
  return TemporaryFolder() + "/vesp-" + std::to_string(geteuid());
}

std::optional<std::string> RuntimeDirectory() {
  std::string folder = RuntimeDirectoryPath();
  if (!EnsurePrivateDirectory(folder)) return std::nullopt;
  return folder;
}

std::string PrivateDirectoryProblem(const std::string& path) {
  if (path.empty() || path[0] != '/') return "it is not an absolute path";
  // Runs the steps of EnsurePrivateDirectory one at a time so that each refusal gets its own
  // words; lstat reports a link instead of following it.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::string("it cannot be made: ") + std::strerror(errno);
  }
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    return std::string("it cannot be examined: ") + std::strerror(errno);
  }
  if (S_ISLNK(info.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(info.st_mode)) return "it is not a folder";
  if (info.st_uid != geteuid()) {
    return "it belongs to user " + std::to_string(info.st_uid) + ", not to user " +
           std::to_string(geteuid());
  }
  if (!EnsurePrivateDirectory(path)) {
    return "it cannot be closed to group and others (mode 0700)";
  }
  return std::string();
}

std::optional<std::string> CreatePrivateTempDirectory(const std::string& prefix) {
  // A slash could place the folder outside its parent, as "../escape" would.
  if (prefix.empty() || prefix.find('/') != std::string::npos) return std::nullopt;
  std::optional<std::string> base = RuntimeDirectory();
  std::string parent = base ? *base : TemporaryFolder();
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable, zero-terminated copy.
  if (mkdtemp(name.data()) == nullptr) return std::nullopt;
  std::string made(name.data());
  if (!EnsurePrivateDirectory(made)) return std::nullopt;
  return made;
}

std::optional<std::string> SessionTempDirectory() {
  static std::mutex lock;
  static std::optional<std::string> session;
  std::lock_guard<std::mutex> guard(lock);
  // A failed attempt leaves session empty, so a later call tries again; after the first success
  // every caller gets the same path.
  if (!session) session = CreatePrivateTempDirectory("session-");
  return session;
}

}  // namespace vesp::platform
