/*
 * Tries three ways in turn, stopping at the first that succeeds; only the last can miss
 * descriptors, those at or above its capped bound.
 */
#include "driver_engine/driver/inherited_descriptors.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace vesp::driver {
namespace {

constexpr int kFirstInherited = 3;
// The one-by-one fallback stops here even under a huge limit.
constexpr rlim_t kMaxDescriptorScan = rlim_t{1} << 20;

bool CloseListedDescriptors() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return false;
  const int own = dirfd(folder);
  std::vector<int> open;
  while (dirent* entry = readdir(folder)) {
    char* end = nullptr;
    const long number = strtol(entry->d_name, &end, 10);
    // Skips . and .. and any name that is not wholly a number.
    if (end == entry->d_name || *end != '\0') continue;
    if (number >= kFirstInherited && number != own) open.push_back(static_cast<int>(number));
  }
  closedir(folder);
  // Closing after closedir keeps the listing being read from changing under readdir.
  for (int fd : open) close(fd);
  return true;
}

}  // namespace

void CloseInheritedDescriptors(bool useCloseRange) {
  if (useCloseRange && close_range(kFirstInherited, ~0u, 0) == 0) return;
  if (CloseListedDescriptors()) return;
  rlimit limit{};
  rlim_t end = kMaxDescriptorScan;
  // An unlimited limit, or one above it, keeps the 1 << 20 cap.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < end) {
    end = limit.rlim_cur;
  }
  for (rlim_t fd = kFirstInherited; fd < end; ++fd) close(static_cast<int>(fd));
}

}  // namespace vesp::driver
