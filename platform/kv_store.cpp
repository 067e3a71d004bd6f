/*
 * Stores each key as one file under the root folder. Every public call first checks the key with
 * IsValidKey, so PathOf only appends a checked relative name to the root. Write creates missing
 * folders, writes a temporary file beside the target, syncs it and renames it over the target.
 * Read accepts only a regular file of at most 1 MiB, opened without following links.
 */
#include "platform/kv_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/whole_io.h"

namespace vesp::platform {
namespace {

// 1 << 20 is 1048576 bytes; both Read and Write refuse larger values.
constexpr size_t kMaxValueBytes = 1 << 20;

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == ' ';
}

void SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

bool MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  // mkdir also fails with EEXIST for a file or a link, so only an existing real directory, checked
  // with lstat, counts as made.
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

KvStore::KvStore(std::string root) : root_(std::move(root)) {}

KvStore KvStore::ForCurrentUser() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // Only an absolute XDG_CONFIG_HOME is used; otherwise HOME, and if HOME is unset or relative the
  // base becomes "/" + "/.config".
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr && home[0] == '/' ? home : "/") + "/.config";
  }
  return KvStore(base + "/Tarnwillow");
}

bool KvStore::IsValidKey(std::string_view key) {
  if (key.empty() || key.size() > 1024) return false;
  size_t start = 0;
  // The <= lets the final part be checked: for "a/b", start ends at 4, past size 3. For "a/", the
  // second round reads an empty part at start 2 and refuses the key.
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view part = key.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      if (!IsKeyChar(c)) return false;
    }
    start = end + 1;
  }
  return true;
}

std::string KvStore::PathOf(std::string_view key) const { return root_ + "/" + std::string(key); }

bool KvStore::MakeParents(std::string_view key) const {
  std::string base = root_;
  size_t slash = root_.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolder(root_.substr(0, slash))) {
    return false;
  }
  if (!MakeFolder(base)) return false;
  size_t start = 0;
  for (;;) {
    size_t end = key.find('/', start);
    // The last part is the file's own name, so for "Services/TWLE19/Value" only root/Services and
    // root/Services/TWLE19 are made.
    if (end == std::string_view::npos) return true;
    base += '/';
    base.append(key.substr(start, end - start));
    if (!MakeFolder(base)) return false;
    start = end + 1;
  }
}

std::optional<std::string> KvStore::Read(std::string_view key) const {
  if (!IsValidKey(key)) return std::nullopt;
  // O_NOFOLLOW refuses a link at the key's place and O_NONBLOCK keeps open from waiting on a FIFO;
  // fstat then rejects anything but a regular file.
  int fd = open(PathOf(key).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<uint64_t>(info.st_size) > kMaxValueBytes) {
    close(fd);
    return std::nullopt;
  }
  std::string value;
  const bool whole = ReadToEnd(fd, &value, kMaxValueBytes);
  close(fd);
  if (!whole) return std::nullopt;
  return value;
}

bool KvStore::Write(std::string_view key, std::string_view value) const {
  if (!IsValidKey(key) || value.size() > kMaxValueBytes || !MakeParents(key)) return false;
  std::string target = PathOf(key);
  size_t slash = target.rfind('/');
  std::string folder = target.substr(0, slash);
  // For key "a/b" the temporary name is root/a/.tmp-b.XXXXXX, in the target's folder, so rename
  // replaces the target in one step.
  std::string pattern = folder + "/.tmp-" + target.substr(slash + 1) + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0 && WriteFully(fd, value.data(), value.size()) && fsync(fd) == 0;
  // close is evaluated before ok, so the descriptor is closed even after a failed write, and a
  // close error also fails the write.
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(name.data(), target.c_str()) == 0;
  if (!ok) {
    unlink(name.data());
    return false;
  }
  SyncFolder(folder);
  return true;
}

bool KvStore::Remove(std::string_view key) const {
  if (!IsValidKey(key)) return false;
  return unlink(PathOf(key).c_str()) == 0 || errno == ENOENT;
}

std::optional<uint32_t> KvStore::ReadDword(std::string_view key) const {
  std::optional<std::string> text = Read(key);
  if (!text) return std::nullopt;
  std::string_view view(*text);
  while (!view.empty() && (view.back() == '\n' || view.back() == '\r')) view.remove_suffix(1);
  constexpr std::string_view kPrefix = "dword:";
  if (view.size() != kPrefix.size() + 8 || view.substr(0, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  uint32_t value = 0;
  for (char c : view.substr(kPrefix.size())) {
    uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<uint32_t>(c - 'A' + 10);
    else
      return std::nullopt;
    // Each digit shifts in four bits, so "dword:000000ff" gives 255; eight digits always fit in 32
    // bits.
    value = value << 4 | digit;
  }
  return value;
}

bool KvStore::WriteDword(std::string_view key, uint32_t value) const {
  char text[32];
  // For example, 0xDEADBEEF becomes "dword:deadbeef\n", which is 15 characters.
  std::snprintf(text, sizeof text, "dword:%08x\n", value);
  return Write(key, text);
}

}  // namespace vesp::platform
