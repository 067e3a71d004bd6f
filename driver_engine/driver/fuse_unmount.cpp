// Mounts a libfuse session for the driver and takes it down in an order callers keep. First
// UnmountSession removes the mount, but only while IsMountedAt still finds the same device number
// at the path. Then CloseFuseSession joins the loop thread and frees the session. SystemUnmount
// unmounts directly as root and through fusermount3 otherwise.
#define FUSE_USE_VERSION 312
#include "driver_engine/driver/fuse_unmount.h"

#include <fcntl.h>
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "driver_engine/include/TWLEngineStatus.h"
#include "driver_engine/system/file_system_kind.h"

extern char** environ;

namespace vesp::driver {

fuse* MountFuseSession(const std::string& where, const char* fsname, bool readOnly,
                       const fuse_operations& operations, void* userData) {
  std::string options = std::string("fsname=") + fsname + ",subtype=vesp,default_permissions";
  if (readOnly) options += ",ro";
  std::vector<std::string> words = {"twldriver", "-o", options};
  std::vector<char*> argv;
  // argv points into the strings of `words`, which stay alive through fuse_new's parsing;
  // fuse_args counts by argc, so no null ends the list.
  for (std::string& word : words) argv.push_back(word.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  fuse* session = fuse_new(&args, &operations, sizeof operations, userData);
  fuse_opt_free_args(&args);
  if (session == nullptr) return nullptr;
  // A session that fails to mount is destroyed here, so the caller gets a mounted session or
  // nullptr.
  if (fuse_mount(session, where.c_str()) != 0) {
    fuse_destroy(session);
    return nullptr;
  }
  return session;
}

int32_t UnmountSession(const std::string& where, dev_t mountDevice, bool force, bool& unmounted) {
  // `unmounted` makes repeat calls return at once, and the device check keeps another mount at the
  // same path from being taken.
  if (unmounted) return TWL_STATUS_OK;
  if (!IsMountedAt(where, mountDevice)) {
    unmounted = true;
    return TWL_STATUS_OK;
  }
  const int error = SystemUnmount(where, force);
  // Busy is reported only without force; a forced (lazy) unmount that still fails counts as a
  // plain failure.
  if (error == EBUSY && !force) return TWL_STATUS_DRIVE_BUSY;
  if (error != 0) return TWL_STATUS_REQUEST_FAILED;
  unmounted = true;
  return TWL_STATUS_OK;
}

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
  // fusermount3 runs with -q and gives no errno, so every failed exit or death by signal is
  // reported as EBUSY.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EBUSY;
}

int MountCountAt(const std::string& mountPoint) {
  return MountCountIn(ReadMountInfo(), mountPoint);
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

bool CloseFuseSession(fuse*& session, std::thread& loop, dev_t mountDevice,
                      const std::function<bool(int waitMs)>& waitForEnd, int waitMs) {
  if (session == nullptr) return true;
  if (loop.joinable()) {
    if (!waitForEnd(waitMs)) {
      // The detached thread keeps running on the session, so `session` is left set and not
      // destroyed.
      loop.detach();
      return false;
    }
    loop.join();
  }
  // The mount is gone by now, so this only closes the session's connection. It must not
  // reach the mount point, where a later mount of the same letter or file may live already:
  // a connection that is still up is cut first.
  pollfd state{fuse_session_fd(fuse_get_session(session)), 0, 0};
  // Events 0 still reports POLLERR, and timeout 0 keeps this from blocking; POLLERR means the
  // kernel side is already disconnected.
  if (poll(&state, 1, 0) != 1 || (state.revents & POLLERR) == 0) AbortFuseConnection(mountDevice);
  fuse_unmount(session);
  fuse_destroy(session);
  session = nullptr;
  return true;
}

}  // namespace vesp::driver
