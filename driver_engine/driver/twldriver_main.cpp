// twldriver: the user-space stand-in for the engine's kernel driver.
//
//   twldriver [--socket PATH] [--devices PATH] [--daemon]
//
// Listens on <runtime folder>/TarnwillowX (or PATH) and serves the device requests of the
// engine with the rights of the user who started it. With --daemon it returns once the
// socket listens, leaving the driver running in a session of its own. SIGTERM or SIGINT
// end it cleanly: open requests finish, the socket file is removed.
#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "driver_engine/driver/driver_server.h"
#include "driver_engine/driver/mount_service.h"
#include "driver_engine/driver/request_handler.h"
#include "driver_engine/protocol/device_map.h"
#include "driver_engine/protocol/frame_io.h"

namespace {

struct Options {
  std::string socketPath;
  std::string devicesPath;
  bool daemon = false;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--daemon") {
      options.daemon = true;
    } else if ((argument == "--socket" || argument == "--devices") && i + 1 < argc) {
      std::string value = argv[++i];
      if (value.empty() || value[0] != '/') return std::nullopt;
      (argument == "--socket" ? options.socketPath : options.devicesPath) = value;
    } else {
      return std::nullopt;
    }
  }
  if (options.socketPath.empty()) {
    std::optional<std::string> path = vesp::driver::protocol::DriverSocketPath();
    if (!path) return std::nullopt;
    options.socketPath = *path;
  }
  if (options.devicesPath.empty()) {
    std::optional<std::string> path = vesp::driver::DeviceMap::DefaultPath();
    if (path) options.devicesPath = *path;
  }
  return options;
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
  std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: twldriver [--socket PATH] [--devices PATH] [--daemon]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  vesp::driver::RealHostFiles files;
  vesp::driver::NoMountService mounts;
  vesp::driver::RequestHandler handler(options->devicesPath, files, mounts);
  vesp::driver::DriverServer server(options->socketPath, handler);
  if (!server.Listen()) {
    std::fprintf(stderr, "twldriver: cannot listen on %s\n", options->socketPath.c_str());
    return 1;
  }

  // Blocked before anything else starts, so every thread inherits the mask and the stop
  // signals arrive only through the signal file.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) return 1;

  if (options->daemon) {
    pid_t child = fork();
    if (child < 0) return 1;
    // The caller learns from the exit that the socket listens; the child goes on alone.
    if (child > 0) _exit(0);
    setsid();
    DetachStandardStreams();
  }

  int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (stopFd < 0) return 1;

  server.Run(stopFd);
  close(stopFd);
  return 0;
}
