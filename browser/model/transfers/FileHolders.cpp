#include "browser/model/transfers/FileHolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

namespace vesp::browser {
namespace {

bool IsNumber(const char* name) {
  if (!*name) return false;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// Whether the descriptor's link names a file called `name` (a file deleted meanwhile shows
// with " (deleted)" behind it).
bool LinkEndsIn(std::string_view link, const std::string& name) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.ends_with(kDeleted)) link.remove_suffix(kDeleted.size());
  const size_t slash = link.rfind('/');
  return slash != std::string_view::npos && link.substr(slash + 1) == name;
}

struct DirCloser {
  DIR* dir;
  ~DirCloser() {
    if (dir) ::closedir(dir);
  }
};

}  // namespace

std::vector<bool> HeldByOtherProcesses(std::span<const TFileIdentity> files) {
  std::vector<bool> held(files.size(), false);
  if (files.empty()) return held;
  const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return held;
  DirCloser processes{::fdopendir(procFd)};
  if (!processes.dir) {
    ::close(procFd);
    return held;
  }
  const int proc = ::dirfd(processes.dir);
  const std::string self = std::to_string(::getpid());
  while (const dirent* process = ::readdir(processes.dir)) {
    if (!IsNumber(process->d_name) || self == process->d_name) continue;
    // A process that ended meanwhile, or one of another user, is simply not looked at.
    const std::string fdFolder = std::string(process->d_name) + "/fd";
    const int fds = ::openat(proc, fdFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) continue;
    DirCloser descriptors{::fdopendir(fds)};
    if (!descriptors.dir) {
      ::close(fds);
      continue;
    }
    while (const dirent* fd = ::readdir(descriptors.dir)) {
      if (!IsNumber(fd->d_name)) continue;
      // The link's text comes from the kernel alone; only a descriptor whose file has one
      // of the names is asked about its file, which may lie on a file system that is slow
      // to answer (a network share, a hung FUSE mount).
      std::array<char, 4096> link{};
      const ssize_t length = ::readlinkat(fds, fd->d_name, link.data(), link.size() - 1);
      if (length <= 0) continue;
      const std::string_view target(link.data(), static_cast<size_t>(length));
      bool candidate = false;
      for (const TFileIdentity& file : files)
        candidate = candidate || LinkEndsIn(target, file.name);
      if (!candidate) continue;
      struct stat st {};
      // The link leads to the open file itself, wherever its name went.
      if (::fstatat(fds, fd->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].device == st.st_dev && files[i].inode == st.st_ino) held[i] = true;
      }
    }
  }
  return held;
}

std::optional<bool> HeldPerLease(int fd) {
  // Should another program open the file in the moment the lease is held, the kernel
  // signals its break: SIGURG, whose default is to be ignored, rather than SIGIO, which
  // would end us.
  ::fcntl(fd, F_SETSIG, SIGURG);
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  if (errno == EAGAIN || errno == EBUSY) return true;
  // EINVAL, ENOSYS: no leases on this file system; EACCES, EPERM: the file is not ours.
  return std::nullopt;
}

bool HeldByOtherPrograms(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;  // nothing we may touch
  if (const std::optional<bool> held = HeldPerLease(fd)) return *held;
  const TFileIdentity identity{st.st_dev, st.st_ino, name};
  return HeldByOtherProcesses(std::span<const TFileIdentity>(&identity, 1)).front();
}

}  // namespace vesp::browser
