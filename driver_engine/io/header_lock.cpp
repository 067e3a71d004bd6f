/*
 * Serializes access to a container's header across processes with a flock on a per-file lock file
 * in the runtime directory. The lock file is named after the container's device and inode, so
 * different paths to the same file share one lock. The identity comes from stat on the host path
 * or from the driver, for the file it serves. Each Acquire first releases any lock held, and a
 * lock lives exactly as long as fd_.
 */
#include "driver_engine/io/header_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "driver_engine/io/driver_io.h"
#include "platform/runtime_dir.h"

namespace vesp::driver {
namespace {

// Atomic so SetHeaderLockWaitMs may run on another thread. At 5 ms per poll, the default allows
// about 2000 retries.
std::atomic<uint32_t> g_waitMs{10000};
constexpr uint32_t kPollMs = 5;

// The host file a path leads to, as the driver resolves it.
std::optional<std::string> HostFileOf(const char* path) {
  if (path == nullptr || path[0] == '\0') return std::nullopt;
  if (path[0] != '\\') return std::string(path);
  std::string host = HostPathOfDevice(path);
  if (host.empty()) return std::nullopt;
  return host;
}

std::optional<std::string> LockFileOf(const FileIdentity& container) {
  std::optional<std::string> runtime = platform::RuntimeDirectory();
  if (!runtime) return std::nullopt;
  std::string folder = *runtime + "/header-locks";
  if (!platform::EnsurePrivateDirectory(folder)) return std::nullopt;
  char name[64];
  // Device 0x803 with inode 0x1a2b gives "/803-1a2b".
  std::snprintf(name, sizeof name, "/%llx-%llx", static_cast<unsigned long long>(container.device),
                static_cast<unsigned long long>(container.inode));
  return folder + name;
}

}  // namespace

void SetHeaderLockWaitMs(uint32_t milliseconds) { g_waitMs.store(milliseconds); }

HeaderLock::Result HeaderLock::Acquire(const char* path, Mode mode) {
  // Releasing first means a failed Acquire also leaves nothing held.
  Release();
  std::optional<std::string> host = HostFileOf(path);
  struct stat container {};
  if (!host || stat(host->c_str(), &container) != 0) return Result::kNoIdentity;
  return Acquire(FileIdentity{container.st_dev, container.st_ino}, mode);
}

HeaderLock::Result HeaderLock::AcquireServed(const char* path, Mode mode, DriverLink& link) {
  Release();
  std::optional<FileIdentity> served = DriverFileIdentity(path, link);
  if (!served) return Result::kFailed;
  return Acquire(*served, mode);
}

HeaderLock::Result HeaderLock::Acquire(const FileIdentity& identity, Mode mode) {
  Release();
  std::optional<std::string> lockFile = LockFileOf(identity);
  if (!lockFile) return Result::kFailed;
  // O_NOFOLLOW refuses a symlink planted at the lock path; O_NONBLOCK keeps the open from hanging.
  int fd = open(lockFile->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return Result::kFailed;
  const int operation = (mode == Mode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const uint32_t waitMs = g_waitMs.load();
  // Polled rather than blocking, so that a holder that never lets go costs a bounded wait.
  for (uint32_t waited = 0;; waited += kPollMs) {
    if (flock(fd, operation) == 0) {
      fd_ = fd;
      identity_ = identity;
      return Result::kLocked;
    }
    // Any error other than contention or an interrupt stops at once. waited counts only the
    // sleeps, not the time spent in flock.
    if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= waitMs) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  close(fd);
  return Result::kFailed;
}

void HeaderLock::Release() {
  if (fd_ >= 0) close(fd_);  // the lock goes with the descriptor
  fd_ = -1;
  identity_.reset();
}

}  // namespace vesp::driver
