#include "driver_engine/driver/fuse_unmount.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace vesp::driver {

bool IsMountedAt(const std::string& mountPoint, dev_t mountDevice) {
  struct stat info {};
  return stat(mountPoint.c_str(), &info) == 0 && info.st_dev == mountDevice;
}

int SystemUnmount(const std::string& mountPoint, bool lazy) {
  if (geteuid() == 0) {
    return umount2(mountPoint.c_str(), (lazy ? MNT_DETACH : 0) | UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
  }
  std::vector<std::string> words = {"fusermount3", "-u", "-q"};
  if (lazy) words.push_back("-z");
  words.push_back("--");
  words.push_back(mountPoint);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  if (posix_spawnp(&child, "fusermount3", nullptr, nullptr, argv.data(), environ) != 0) return EIO;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EBUSY;
}

void AbortFuseConnection(dev_t mountDevice) {
  const std::string abort =
      "/sys/fs/fuse/connections/" + std::to_string(minor(mountDevice)) + "/abort";
  const int fd = open(abort.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    (void)!write(fd, "1", 1);
    close(fd);
  }
}

}  // namespace vesp::driver
