#include "driver_engine/driver/ntfs_mount.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "driver_engine/driver/fuse_unmount.h"
#include "driver_engine/system/system_program.h"

namespace vesp::driver {

namespace {

constexpr int kStartWaitMs = 10000;
constexpr int kEndWaitMs = 10000;
constexpr int kSignalWaitMs = 3000;

}  // namespace

std::unique_ptr<NtfsMount> NtfsMount::Start(const std::string& rawFile, const std::string& folder,
                                            bool readOnly) {
  struct stat before {};
  if (lstat(folder.c_str(), &before) != 0 || !S_ISDIR(before.st_mode)) return nullptr;
  const int program = OpenRootProgram({"/usr/bin/ntfs-3g", "/bin/ntfs-3g"});
  if (program < 0) return nullptr;
  // No default options: those would let every user in (allow_other). The files belong to
  // the driver's user and nobody else may read them. Run as root, ntfs-3g would honour
  // set-user-id programs and device files on the volume: a container's author must not
  // get either onto this machine.
  std::string options = "no_def_opts,no_detach,nosuid,nodev,uid=" + std::to_string(geteuid()) +
                        ",gid=" + std::to_string(getegid()) + ",umask=077";
  if (readOnly) options += ",ro";
  std::unique_ptr<NtfsMount> mount(new NtfsMount());
  mount->folder_ = folder;
  mount->child_ = SpawnRootProgram(program, {"ntfs-3g", "-o", options, rawFile, folder}, -1);
  close(program);
  if (mount->child_ < 0) return nullptr;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
  while (std::chrono::steady_clock::now() < end) {
    struct stat now {};
    if (stat(folder.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
      mount->mountDevice_ = now.st_dev;
      return mount;
    }
    if (WaitForChild(mount->child_, 1) != -2) {  // it ended without mounting
      mount->child_ = -1;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;  // the destructor ends it
}

int32_t NtfsMount::Unmount(bool force) {
  if (child_ < 0) return 0;
  if (mountDevice_ != 0 && IsMountedAt(folder_, mountDevice_)) {
    const int error = SystemUnmount(folder_, force);
    if (error == EBUSY && !force) return 7;
    if (error != 0) return 1;
  }
  Reap(force);
  return 0;
}

// Once unmounted, ntfs-3g writes what it holds and ends by itself; one that does not (a
// detached mount still in use) is asked to end, then ended.
void NtfsMount::Reap(bool force) {
  if (child_ < 0) return;
  if (WaitForChild(child_, force ? kSignalWaitMs : kEndWaitMs) == -2) {
    kill(child_, SIGTERM);
    if (WaitForChild(child_, kSignalWaitMs) == -2) {
      kill(child_, SIGKILL);
      WaitForChild(child_);
    }
  }
  child_ = -1;
}

NtfsMount::~NtfsMount() {
  if (child_ < 0) return;
  if (mountDevice_ != 0 && IsMountedAt(folder_, mountDevice_)) SystemUnmount(folder_, true);
  Reap(true);
}

}  // namespace vesp::driver
