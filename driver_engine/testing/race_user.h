// A second local user for the race tests: made for the run and removed after it, and the
// link swapper (twl_link_swapper) running as that user. Needs root, useradd and setpriv;
// usable() is false otherwise. Never linked into a product.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "driver_engine/create/testing/run_tool.h"
#include "driver_engine/testing/test_environment.h"

namespace vesp::driver::testing {

// The local user the races run as, made for this run and removed after it.
class RaceUser {
 public:
  RaceUser() {
    if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0 ||
        access("/usr/bin/setpriv", X_OK) != 0) {
      return;
    }
    name_ = "vesprace" + std::to_string(getpid());
    if (creation::testing::RunTool({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                                    "/usr/sbin/nologin", name_})
            .exitCode != 0) {
      name_.clear();
      return;
    }
    const passwd* entry = getpwnam(name_.c_str());
    if (entry == nullptr) return;
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
  }
  ~RaceUser() {
    if (!name_.empty()) creation::testing::RunTool({"/usr/sbin/userdel", name_});
  }
  RaceUser(const RaceUser&) = delete;
  RaceUser& operator=(const RaceUser&) = delete;

  bool usable() const { return uid_ != 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The link swapper running as the race user; killed and reaped when it goes.
class Swapper {
 public:
  Swapper(const RaceUser& user, const std::string& file, const std::string& target, int closes) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(in, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    std::vector<std::string> args = {"/usr/bin/setpriv",
                                     "--reuid=" + std::to_string(user.uid()),
                                     "--regid=" + std::to_string(user.gid()),
                                     "--clear-groups",
                                     "--",
                                     BinaryDir() + "/twl_link_swapper",
                                     file,
                                     target,
                                     std::to_string(closes)};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    output_ = out[0];
    input_ = in[1];
  }
  ~Swapper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
    if (input_ >= 0) close(input_);
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  // Whether the link went in before now: the swapper counts the closes made until now and
  // answers, which takes what it takes on a busy machine; false without an answer.
  bool SwappedByNow() {
    if (input_ < 0) return false;
    // A swapper that has swapped has ended: the question then finds no reader, and the
    // answer is the line it printed before it ended.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(input_, "?", 1);
    return NextLine(kReadyWaitMs) == "swapped";
  }

  // The next line the swapper prints within the wait, or "".
  std::string NextLine(int waitMs) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < end) {
      pollfd entry{output_, POLLIN, 0};
      if (poll(&entry, 1, 20) <= 0) continue;
      char c = 0;
      if (read(output_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return std::string();
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int input_ = -1;
};

// Whether the process has the file (by its inode) open.
bool HoldsOpen(pid_t pid, const struct stat& file) {
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    struct stat held {};
    if (stat(entry.path().c_str(), &held) == 0 && held.st_dev == file.st_dev &&
        held.st_ino == file.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace vesp::driver::testing
