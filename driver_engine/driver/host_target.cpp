#include "driver_engine/driver/host_target.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "driver_engine/io/host_file.h"
#include "driver_engine/io/safe_open.h"

namespace vesp::driver {
namespace {

// Accepts only regular files and block devices, and looks before it opens: a character
// device (a watchdog, a tape) is never opened, so its driver never acts on the open. The
// open itself does not block (a FIFO must not hang the driver).
int OpenServable(const std::string& hostPath, int access) {
  OpenRules rules;
  rules.access = access;
  rules.kinds = platform::kAcceptRegularFile | platform::kAcceptBlockDevice;
  rules.followLinks = true;
  HostFile file;
  OpenFileSafely(hostPath.c_str(), rules, file);
  return file.release();
}

}  // namespace

bool HasDevicePrefix(std::string_view path) {
  constexpr std::string_view kPrefix = "\\DEVICE";
  if (path.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = path[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

std::optional<HostTarget> ResolveHostTarget(std::string_view requestPath, const DeviceMap& map) {
  if (requestPath.empty()) return std::nullopt;
  if (requestPath[0] == '/') return HostTarget{std::string(requestPath), nullptr};
  if (requestPath[0] != '\\') return std::nullopt;
  const DeviceEntry* device = map.FindDevice(requestPath);
  if (device == nullptr) return std::nullopt;
  return HostTarget{device->hostPath, device};
}

std::optional<uint64_t> SizeOfHostFile(const std::string& hostPath) {
  int fd = OpenServable(hostPath, O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::optional<uint64_t> size = SizeOfOpen(fd);
  close(fd);
  return size;
}

}  // namespace vesp::driver
