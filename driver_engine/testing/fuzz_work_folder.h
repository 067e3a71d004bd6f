// The private working folder of one fuzzing process. Never linked into a product.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vesp::driver::testing {

// Made on first use under /dev/shm where there is one (the mount targets write a container
// for every input), else under /tmp, and removed when the process exits.
inline const std::string& FuzzWorkFolder(const char* name) {
  static const std::string folder = [name] {
    struct stat shm {};
    std::string made =
        std::string(stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm" : "/tmp") +
        "/" + name + "-XXXXXX";
    if (mkdtemp(made.data()) == nullptr) __builtin_trap();
    return made;
  }();
  // Registered once the folder's name is complete, so it runs before that name is destroyed.
  static const int removal = atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  (void)removal;
  return folder;
}

}  // namespace vesp::driver::testing
