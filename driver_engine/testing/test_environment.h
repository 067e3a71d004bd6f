// Helpers the engine's tests share: a private runtime and config folder per test, the
// real stand-in started on it, and small file recipes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver_engine/testing/bounded_programs.h"

extern char** environ;

namespace vesp::driver::testing {

inline std::string BinaryDir() {
  const char* bin = std::getenv("VESP_BINARY_DIR");
  return std::string(bin != nullptr ? bin : ".") + "/bin";
}

// A temporary folder that is this test's runtime, config and temporary folder.
class TempEnvironment {
 public:
  TempEnvironment() {
    char pattern[] = "/tmp/vesp-driver-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr) root_ = pattern;
    std::filesystem::create_directories(root_ + "/config");
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    setenv("TMPDIR", root_.c_str(), 1);
  }
  ~TempEnvironment() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempEnvironment(const TempEnvironment&) = delete;
  TempEnvironment& operator=(const TempEnvironment&) = delete;

  const std::string& root() const { return root_; }
  std::string runtime() const { return root_ + "/vesp"; }
  std::string socketPath() const { return runtime() + "/TarnwillowX"; }
  std::string devicesPath() const { return runtime() + "/devices"; }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

// How long a test waits for something it started (a program listening, a process ending, a
// mount being free): far more than it takes on a busy or slow machine, and still bounded, so
// that what never happens fails the test instead of hanging it.
inline constexpr int kReadyWaitMs = 60000;

// Checks `done` until it holds or the time (on the clock, not a count of naps) runs out.
inline bool WaitUntil(const std::function<bool()>& done, int milliseconds = kReadyWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A system tool by its name, looked for where Debian installs them; the bare name when
// none is there.
inline std::string Tool(const std::string& name) {
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(folder) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

// Bytes that differ from run to run only by their seed.
inline std::string RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

inline bool PathExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// The real stand-in, in the foreground, ended by the destructor with SIGTERM.
class StandIn {
 public:
  explicit StandIn(const TempEnvironment& environment) : socket_(environment.socketPath()) {
    std::filesystem::create_directories(environment.runtime());
    chmod(environment.runtime().c_str(), 0700);
    std::string program = BinaryDir() + "/twldriver";
    std::string socketFlag = "--socket", devicesFlag = "--devices";
    std::string devices = environment.devicesPath();
    std::vector<char*> argv = {program.data(),     socketFlag.data(), socket_.data(),
                               devicesFlag.data(), devices.data(),    nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    // Ready once its socket takes a connection; slow machines and sanitizer builds take a
    // while to get there. One that ends first is not waited for.
    int status = 0;
    bool ended = false;
    WaitUntil([&] {
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      return ended || Accepts();
    });
    if (ended) {
      pid_ = -1;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }
  ~StandIn() { Stop(); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && Accepts(); }

  // True when the socket takes a connection.
  bool Accepts() const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_.size() >= sizeof address.sun_path) {
      close(fd);
      return false;
    }
    std::memcpy(address.sun_path, socket_.c_str(), socket_.size() + 1);
    bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
  }

  // Waits for the program to end by itself; its exit status, -1 when it did not.
  int WaitForExit() {
    int status = 0;
    if (pid_ <= 0) return exitStatus_;
    if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exitStatus_;
  }

  // SIGTERM and wait; the exit status (-1 when it had to be killed).
  int Stop() {
    if (pid_ <= 0) return exitStatus_;
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    exitStatus_ = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return exitStatus_;
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};

// Ends a mounting test that hangs: unless stopped within `seconds`, it kills the stand-in
// whose process `standInPid` names then (every call on its mounts fails at once) and
// detaches the mounts under `root`, so the test fails instead of hanging. Stopped, and its
// thread joined, when it goes.
class StandInWatchdog {
 public:
  StandInWatchdog(int seconds, std::function<pid_t()> standInPid, std::string root)
      : thread_([this, seconds, standInPid = std::move(standInPid), root = std::move(root)] {
          std::unique_lock<std::mutex> guard(lock_);
          if (signal_.wait_for(guard, std::chrono::seconds(seconds), [this] { return stopped_; }))
            return;
          if (const pid_t pid = standInPid(); pid > 0) kill(pid, SIGKILL);
          for (const std::string& point : MountsUnder(root)) umount2(point.c_str(), MNT_DETACH);
        }) {}
  ~StandInWatchdog() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopped_ = true;
    }
    signal_.notify_all();
    thread_.join();
  }
  StandInWatchdog(const StandInWatchdog&) = delete;
  StandInWatchdog& operator=(const StandInWatchdog&) = delete;

 private:
  std::mutex lock_;
  std::condition_variable signal_;
  bool stopped_ = false;
  std::thread thread_;  // last: it starts once the members it uses are made
};

// For a mounting test's teardown: a mount still under `root` fails the test and is taken
// away (detached), so that the next test starts clean whatever this one left.
inline void DetachLeftMounts(const std::string& root) {
  for (const std::string& point : MountsUnder(root)) {
    ADD_FAILURE() << "left mounted: " << point;
    umount2(point.c_str(), MNT_DETACH);
  }
}

// Writes bytes at offset, creating the file (0600) when needed.
inline void WriteAt(const std::string& path, uint64_t offset, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
}

inline std::string ReadAt(const std::string& path, uint64_t offset, size_t length) {
  std::string bytes(length, '\0');
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  ssize_t n = pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  close(fd);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

// The 16-byte signature of a container of this version and cipher code.
inline std::string Signature(char digit, uint16_t cipher) {
  std::string bytes = std::string("TWL") + digit;
  bytes += static_cast<char>(cipher >> 8);
  bytes += static_cast<char>(cipher & 0xFF);
  bytes += std::string(10, '\0');
  return bytes;
}

}  // namespace vesp::driver::testing
