/*
 * Turns engine paths into the absolute, encoded form that driver records carry, and offers small
 * existence and size checks on host paths. FillRequestPath is the single point where
 * RequestPathOf's text is encoded into a record field.
 */
#include "driver_engine/io/driver_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "driver_engine/protocol/record_path.h"

namespace vesp::driver {

bool HasDevicePrefix(const char* path) {
  if (path == nullptr) return false;
  // Only the first seven characters are compared, so "\device\x" matches, and so does "\Devices".
  return UpperCaseCopy(std::string(path).substr(0, 7).c_str()) == "\\DEVICE";
}

std::string UpperCaseCopy(const char* source) {
  std::string copy = source != nullptr ? source : "";
  for (char& c : copy) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return copy;
}

std::optional<std::string> RequestPathOf(const char* path, bool uncForm) {
  if (path == nullptr || path[0] == '\0') return std::nullopt;
  std::string text(path);
  if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') {
    // Only one leading backslash is dropped, so "\\srv\share" becomes "UNC\srv\share".
    return uncForm ? "UNC" + text.substr(1) : text;
  }
  if (text[0] == '\\' || text[0] == '/') return text;
  char folder[PATH_MAX];
  // Without a working folder a relative path cannot be made absolute, so it is refused.
  if (getcwd(folder, sizeof folder) == nullptr) return std::nullopt;
  std::string absolute(folder);
  if (absolute.empty() || absolute.back() != '/') absolute += '/';
  return absolute + text;
}

bool FillRequestPath(const char* path, uint8_t (&field)[protocol::kPathBytes], bool uncForm) {
  std::optional<std::string> request = RequestPathOf(path, uncForm);
  if (!request) {
    std::memset(field, 0, sizeof field);
    return false;
  }
  return protocol::EncodeRecordPath(*request, field);
}

bool RequestPathFits(const char* path, bool uncForm) {
  uint8_t field[protocol::kPathBytes];
  return FillRequestPath(path, field, uncForm);
}

bool FileExists(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  struct stat info {};
  // stat succeeding accepts any kind of entry; open is tried only when stat fails.
  if (stat(path, &info) == 0) return true;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

uint64_t GetFileSize64(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  struct stat info {};
  // A block device or any other non-regular entry gives 0, the same as a missing path.
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<uint64_t>(info.st_size);
}

}  // namespace vesp::driver
