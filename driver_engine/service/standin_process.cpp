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
#include "driver_engine/system/trusted_program.h"
#include "platform/kv_store.h"

extern char** environ;

namespace vesp::driver {
namespace {

// The stand-in tells that it listens (or has ended) by its own end: the wait returns then.
// Its bound, 600 x 50 ms (half a minute), leaves room for a busy or slow machine, where a
// start takes far longer than the fraction of a second it takes otherwise.
constexpr int kWaitSteps = 600;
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

}  // namespace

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
