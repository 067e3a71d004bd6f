// Running outside programs from a test or benchmark so that none of them can hang it, and
// reading the system's mount table. Free of GoogleTest, so benchmarks use it too.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace vesp::driver::testing {

// Runs a program (no shell) under `timeout`, so that nothing it does can hang a test; its
// exit status, and its standard output in `output` when asked (otherwise it is inherited).
inline int RunBounded(std::vector<std::string> words, int seconds = 60,
                      std::string* output = nullptr) {
  words.insert(words.begin(), {"timeout", "-k", "5", std::to_string(seconds)});
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return -1;
    }
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  }
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, "timeout", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    close(pipeFds[1]);
    output->clear();
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
      output->append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The mount points under `root` that the system lists.
inline std::vector<std::string> MountsUnder(const std::string& root) {
  std::vector<std::string> found;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, source, point;
    fields >> id >> parent >> device >> source >> point;
    if (point.rfind(root, 0) == 0) found.push_back(point);
  }
  return found;
}

}  // namespace vesp::driver::testing
