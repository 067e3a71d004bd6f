#include "driver_engine/system/system_program.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "driver_engine/system/trusted_program.h"

namespace vesp::driver {

int OpenRootProgram(std::initializer_list<const char*> candidates) {
  for (const char* path : candidates) {
    // The driver's own check walks the folders and opens the file once; on top of it the
    // file must be root's, whoever runs it.
    const int program = OpenDriverProgram(path);
    if (program < 0) continue;
    struct stat info {};
    if (fstat(program, &info) == 0 && info.st_uid == 0 &&
        (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
      return program;
    }
    close(program);
  }
  return -1;
}

pid_t SpawnRootProgram(int programFd, const std::vector<std::string>& words, int outputFd) {
  if (programFd < 0 || words.empty()) return -1;
  // Everything the child needs is made before the fork: after it only calls that are
  // safe in a copy of a threaded process remain.
  std::vector<std::string> copies = words;
  std::vector<char*> argv;
  for (std::string& word : copies) argv.push_back(word.data());
  argv.push_back(nullptr);
  char locale[] = "LC_ALL=C";
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {locale, path, nullptr};
  const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nothing < 0) return -1;
  const int output = outputFd >= 0 ? outputFd : nothing;
  sigset_t none;
  sigemptyset(&none);
  pid_t child = fork();
  if (child == 0) {
    // The caller's blocked and ignored signals are not the program's (the driver blocks
    // its stop signals and ignores broken pipes).
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (dup2(nothing, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 ||
        dup2(output, STDERR_FILENO) < 0) {
      _exit(127);
    }
    // Every other descriptor closes when the program starts (the checked one included,
    // which fexecve still uses).
    syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    fexecve(programFd, argv.data(), envp);
    _exit(127);
  }
  close(nothing);
  return child;
}

int WaitForChild(pid_t child, int timeoutMs) {
  if (child <= 0) return -1;
  int status = 0;
  if (timeoutMs <= 0) {
    while (waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
  } else {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const pid_t done = waitpid(child, &status, WNOHANG);
      if (done == child) break;
      if (done < 0 && errno != EINTR) return -1;
      if (std::chrono::steady_clock::now() >= end) return -2;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vesp::driver
