#include "driver_engine/service/standin_process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "driver_engine/link/driver_link.h"
#include "platform/kv_store.h"

extern char** environ;

namespace vesp::driver {
namespace {

constexpr int kWaitSteps = 100;  // 100 x 50 ms: five seconds at most
constexpr auto kWaitStep = std::chrono::milliseconds(50);

std::string ServiceKey(const std::string& serviceName, const char* value) {
  return "Services/" + serviceName + "/" + value;
}

// Sends SIGTERM through a process file descriptor while the connection to the driver is
// still open, so that the signal reaches the process that answered and no other.
bool SignalDriver(pid_t pid) {
  if (pid <= 0) return false;
#ifdef SYS_pidfd_open
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    bool sent = syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0;
    close(pidfd);
    return sent;
  }
#endif
  return kill(pid, SIGTERM) == 0;
}

// The driver runs with the rights of whoever starts it, which may be root: nobody but root
// and that user may be able to change what runs, so neither the program nor any folder on
// its way may be writable by anyone else.
bool TrustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

// A folder others may write to still holds its entries in place when it is sticky: only
// an entry's owner (or root) can rename or remove it there. So the shared temporary folder
// may lie on the way as long as the next step down belongs to root or the caller.
bool TrustedFolder(const struct stat& folder, const struct stat& next) {
  if (!S_ISDIR(folder.st_mode) || !TrustedOwner(folder.st_uid)) return false;
  if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (folder.st_mode & S_ISVTX) != 0 && TrustedOwner(next.st_uid);
}

bool MayExecute(const struct stat& info) {
  if (geteuid() == 0) return (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  if (info.st_uid == geteuid()) return (info.st_mode & S_IXUSR) != 0;
  if (info.st_gid == getegid()) return (info.st_mode & S_IXGRP) != 0;
  return (info.st_mode & S_IXOTH) != 0;
}

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace

int OpenDriverProgram(const std::string& path) {
  if (path.empty() || path[0] != '/') return -1;
  // The folders the path names as given, links and all: a link may only sit where nobody
  // else can change it.
  const std::vector<std::string> given = Components(path);
  if (given.empty()) return -1;
  std::string prefix;
  struct stat folderInfo {};
  struct stat nextInfo {};
  if (stat("/", &folderInfo) != 0) return -1;
  for (size_t i = 0; i < given.size(); ++i) {
    const std::string next = prefix + "/" + given[i];
    if (lstat(next.c_str(), &nextInfo) != 0 || !TrustedFolder(folderInfo, nextInfo)) return -1;
    if (i + 1 == given.size()) break;
    prefix = next;
    if (stat(prefix.c_str(), &folderInfo) != 0) return -1;
  }
  // Then the path without links, walked one folder at a time without following any, down to
  // the program, which is opened once: what was checked is what runs.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return -1;
  const std::vector<std::string> parts = Components(resolved);
  std::free(resolved);
  if (parts.empty()) return -1;
  int folder = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  if (fstat(folder, &folderInfo) != 0) {
    close(folder);
    return -1;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next =
        openat(folder, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(folder);
    if (next < 0) return -1;
    if (fstat(next, &nextInfo) != 0 || !TrustedFolder(folderInfo, nextInfo)) {
      close(next);
      return -1;
    }
    folder = next;
    folderInfo = nextInfo;
  }
  const int program = openat(folder, parts.back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  close(folder);
  if (program < 0) return -1;
  struct stat info {};
  if (fstat(program, &info) != 0 || !TrustedFolder(folderInfo, info) || !S_ISREG(info.st_mode) ||
      !TrustedOwner(info.st_uid) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      !MayExecute(info)) {
    close(program);
    return -1;
  }
  return program;
}

std::string DefaultStandInPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&DefaultStandInPath), &info) != 0 &&
      info.dli_fname != nullptr && info.dli_fname[0] == '/') {
    std::string library(info.dli_fname);
    return library.substr(0, library.rfind('/')) + "/twldriver";
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::string();
  std::string program(self, static_cast<size_t>(n));
  return program.substr(0, program.rfind('/')) + "/twldriver";
}

bool IsAcceptableDriverBinary(const std::string& path) {
  const int program = OpenDriverProgram(path);
  if (program < 0) return false;
  close(program);
  return true;
}

bool CreateServiceRecord(const std::string& serviceName, const std::string& binaryPath,
                         const std::string& displayName) {
  platform::KvStore store = platform::KvStore::ForCurrentUser();
  if (store.Read(ServiceKey(serviceName, "ImagePath"))) return false;
  if (!displayName.empty() && !store.Write(ServiceKey(serviceName, "DisplayName"), displayName)) {
    return false;
  }
  return store.Write(ServiceKey(serviceName, "ImagePath"), binaryPath);
}

std::optional<std::string> ServiceBinary(const std::string& serviceName) {
  return platform::KvStore::ForCurrentUser().Read(ServiceKey(serviceName, "ImagePath"));
}

bool DeleteServiceRecord(const std::string& serviceName) {
  platform::KvStore store = platform::KvStore::ForCurrentUser();
  if (!store.Read(ServiceKey(serviceName, "ImagePath"))) return false;
  store.Remove(ServiceKey(serviceName, "DisplayName"));
  return store.Remove(ServiceKey(serviceName, "ImagePath"));
}

bool StandInRunning() {
  DriverLink link;
  return link.Connect();
}

bool StartStandIn(const std::string& binaryPath) {
  const int program = OpenDriverProgram(binaryPath);
  if (program < 0) return false;
  char daemonFlag[] = "--daemon";
  std::string name = binaryPath;
  char* argv[] = {name.data(), daemonFlag, nullptr};
  // The child runs the descriptor that was checked, never the name again.
  pid_t child = fork();
  if (child == 0) {
    fexecve(program, argv, environ);
    _exit(127);
  }
  close(program);
  if (child < 0) return false;
  // The daemon form exits once its socket listens; its own child goes on as the driver.
  int status = 0;
  bool exited = false;
  for (int step = 0; step < kWaitSteps; ++step) {
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) {
      exited = done == child;
      break;
    }
    std::this_thread::sleep_for(kWaitStep);
  }
  if (!exited) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && StandInRunning();
}

bool StopStandIn() {
  DriverLink link;
  if (!link.Connect()) return false;
  if (!SignalDriver(link.DriverPid())) return false;
  link.Close();
  for (int step = 0; step < kWaitSteps; ++step) {
    if (!StandInRunning()) return true;
    std::this_thread::sleep_for(kWaitStep);
  }
  return true;
}

}  // namespace vesp::driver
