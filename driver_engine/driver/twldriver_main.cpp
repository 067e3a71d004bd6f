// twldriver: the user-space stand-in for the engine's kernel driver.
//
//   twldriver [--socket PATH] [--devices PATH] [--daemon]
//
// Listens on <runtime folder>/TarnwillowX (or PATH) and serves the device requests of the
// engine with the rights of the user who started it. With --daemon it returns once the
// socket listens (0) or could not be made (1), leaving the driver running in a session of
// its own. SIGTERM or SIGINT
// end it cleanly: open requests finish, the socket file is removed.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "crypto_core/cipher/cipher_dispatch.h"
#include "driver_engine/driver/driver_options.h"
#include "driver_engine/driver/driver_server.h"
#include "driver_engine/driver/inherited_descriptors.h"
#include "driver_engine/driver/mount_service.h"
#include "driver_engine/driver/request_handler.h"
#include "driver_engine/protocol/device_map.h"
#include "driver_engine/protocol/frame_io.h"
#include "driver_engine/system/engine_flags.h"
#include "platform/runtime_dir.h"

namespace {

using Options = vesp::driver::DriverOptions;

// A refused runtime folder is named with the reason, not answered with the usage line.
std::string RuntimeFolderRefusal() {
  std::string folder = vesp::platform::RuntimeDirectoryPath();
  std::string problem = vesp::platform::PrivateDirectoryProblem(folder);
  if (problem.empty()) problem = "it does not pass the checks";
  return "the runtime folder " + folder + " is refused: " + problem +
         " (it must be a folder of your own, not a link, mode 0700)";
}

// nullopt with an empty problem: the arguments are wrong.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& problem) {
  std::optional<Options> parsed = vesp::driver::ParseDriverArguments(argc, argv);
  if (!parsed) return std::nullopt;
  Options options = std::move(*parsed);
  if (options.socketPath.empty()) {
    std::optional<std::string> path = vesp::driver::protocol::DriverSocketPath();
    if (!path) {
      problem = RuntimeFolderRefusal();
      return std::nullopt;
    }
    options.socketPath = *path;
  }
  if (options.devicesPath.empty()) {
    std::optional<std::string> path = vesp::driver::DeviceMap::DefaultPath();
    if (path) options.devicesPath = *path;
  }
  return options;
}

// Plain sectors pass through buffers all over the heap (libfuse's among them): the pages
// are kept out of swap as they come into use. Only where no lock limit can be reached,
// since past one every later allocation would fail.
bool MayLockWithoutLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY) return true;
  // CAP_IPC_LOCK (bit 14 of the effective set) lifts the limit.
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return false;
  char line[256];
  unsigned long long effective = 0;
  bool found = false;
  while (!found && std::fgets(line, sizeof line, status) != nullptr)
    found = std::sscanf(line, "CapEff: %llx", &effective) == 1;
  std::fclose(status);
  return found && (effective & (1ull << 14)) != 0;
}

void LockMemoryAgainstPaging() {
  if (MayLockWithoutLimit()) mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT);
}

void DetachStandardStreams() {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  dup2(null, STDIN_FILENO);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  close(null);
}

}  // namespace

int main(int argc, char** argv) {
  // Passwords pass through the driver: no core dump of it, and no other process of the
  // same user may read its memory.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  LockMemoryAgainstPaging();
  std::string problem;
  std::optional<Options> options = ParseOptions(argc, argv, problem);
  if (!options) {
    if (!problem.empty()) {
      std::fprintf(stderr, "twldriver: %s\n", problem.c_str());
      return 1;
    }
    std::fprintf(stderr, "usage: twldriver [--socket PATH] [--devices PATH] [--daemon]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  vesp::driver::CloseInheritedDescriptors();

  // Blocked before anything else starts, so every thread inherits the mask and the stop
  // signals arrive only through the signal file.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) return 1;

  // The daemon forks before it listens: the socket's credentials, by which the engine
  // finds the driver's process, must be those of the process that serves.
  int ready[2] = {-1, -1};
  if (options->daemon) {
    if (pipe2(ready, O_CLOEXEC) != 0) return 1;
    pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) {
      close(ready[1]);
      char listening = 0;
      ssize_t n;
      do {
        n = read(ready[0], &listening, 1);
      } while (n < 0 && errno == EINTR);
      _exit(n == 1 && listening == 1 ? 0 : 1);
    }
    close(ready[0]);
    setsid();
  }

  vesp::driver::RealHostFiles files;
  // Mounts are served with the processor's AES instructions unless the flag word says no.
  vesp::crypto::SetAesNiAllowed(!vesp::driver::IsAesNiDisabled());
  vesp::driver::FuseMountService mounts(options->devicesPath, vesp::platform::RuntimeDirectory());
  vesp::driver::RequestHandler handler(options->devicesPath, files, mounts);
  vesp::driver::DriverServer server(options->socketPath, handler);
  bool listening = server.Listen();
  if (options->daemon) {
    char answer = listening ? 1 : 0;
    (void)!write(ready[1], &answer, 1);
    close(ready[1]);
    DetachStandardStreams();
  }
  if (!listening) {
    std::fprintf(stderr, "twldriver: cannot listen on %s\n", options->socketPath.c_str());
    return 1;
  }

  int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (stopFd < 0) return 1;

  server.Run(stopFd);
  close(stopFd);
  // No mount outlives the driver.
  mounts.Shutdown();
  return 0;
}
