/*
 * Runs an outside tool in a child process whose stdout and stderr return through one pipe, read
 * until end of file or a deadline. It also gives a test a private folder that is deleted with
 * everything in it.
 */
#include "driver_engine/create/testing/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace vesp::creation::testing {

ToolResult RunTool(const std::vector<std::string>& argv, int timeoutSeconds) {
  ToolResult result;
  int pipeFds[2];
  if (argv.empty() || pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return result;
  }
  if (pid == 0) {
    // dup2 leaves O_CLOEXEC off descriptors 1 and 2, so they survive execvp while the pipe's
    // original descriptors close.
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, 0);
    std::string path =
        std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
    setenv("PATH", path.c_str(), 1);
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    execvp(args[0], args.data());
    // Reached only when execvp fails; the parent then reads 127 as the exit code.
    _exit(127);
  }
  // The parent closes its write end so that read sees end of file once the child's copies close.
  close(pipeFds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd pfd{pipeFds[0], POLLIN, 0};
    // A poll that times out or is interrupted loops back; the next pass finds no time left and
    // marks the timeout.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // After a timeout or a death by signal, exitCode stays -1.
  if (!timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

TempFolder::TempFolder() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vesp-create-XXXXXX";
  // On failure path_ stays empty, and the destructor removes nothing.
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace vesp::creation::testing
