// The fixture the tests that mount through FUSE start from: a temporary environment with
// the real stand-in running in it, watched so that a hung mount kills the stand-in and the
// test fails instead of stalling the run; at the end every drive is unmounted by force
// while the stand-in still runs, the stand-in is stopped, and a mount left under the
// environment fails the test and is detached.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/tests/test_environment.h"

namespace vesp::driver::testing {

// Writes `chunk` to the open file `fd` until a write fails or `maxChunks` went out (the
// bound only guards the loop); the bytes written go to `written`. The errno of the
// failed write, 0 when none failed.
inline int WriteUntilFull(int fd, const std::string& chunk, int maxChunks, uint64_t* written) {
  *written = 0;
  for (int i = 0; i < maxChunks; ++i) {
    const ssize_t n = write(fd, chunk.data(), chunk.size());
    if (n < 0) return errno;
    *written += static_cast<uint64_t>(n);
  }
  return 0;
}

// `container` decrypted by the tests' container tool into the plain image `out` (for
// fsck.fat and mtools); false when the tool failed.
inline bool ExtractContainer(const std::string& container, const std::string& passwordHex,
                             const std::string& out) {
  return RunBounded({BinaryDir() + "/twl_make_container", "extract", container, out,
                     "--password-hex", passwordHex}) == 0;
}

// Every drive letter unmounted by force (those not mounted answer so and are left).
inline void UnmountEveryDrive() {
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const char drive[2] = {letter, 0};
    const int32_t force = 1;
    UnMount(drive, &force);
  }
}

class MountingTest : public ::testing::Test {
 protected:
  // A test gets `watchdogSeconds` before its stand-in is killed.
  explicit MountingTest(int watchdogSeconds) : watchdogSeconds_(watchdogSeconds) {}

  // Skips the test where /dev/fuse is missing. A fixture's own SetUp calls this first and
  // goes on only when `Ready()`.
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "/dev/fuse is missing here: mounts through FUSE cannot be tested";
    }
    // Names and listings as the programs give them in a UTF-8 locale, sorted by code point.
    setenv("LC_ALL", "C.UTF-8", 1);
    standIn_ = std::make_unique<StandIn>(environment_);
    ASSERT_TRUE(standIn_->running());
    watchdog_ = std::make_unique<StandInWatchdog>(
        watchdogSeconds_, [this] { return standIn_ ? standIn_->pid() : pid_t{-1}; },
        environment_.root());
  }

  void TearDown() override {
    watchdog_.reset();
    if (standIn_ && standIn_->running()) UnmountEveryDrive();
    standIn_.reset();
    DetachLeftMounts(environment_.root());
  }

  bool Ready() const { return !IsSkipped() && !HasFatalFailure(); }

  // Unmounts `drive` without force, checks that nothing stays mounted, decrypts
  // `container` into `image` and has fsck.fat -n find nothing to fix there.
  void UnmountAndCheck(const char* drive, const std::string& container,
                       const std::string& passwordHex, const std::string& image,
                       int fsckSeconds = 60) {
    const int32_t noForce = 0;
    ASSERT_EQ(UnMount(drive, &noForce), 0);
    EXPECT_TRUE(MountsUnder(environment_.root()).empty());
    ASSERT_TRUE(ExtractContainer(container, passwordHex, image));
    std::string report;
    EXPECT_EQ(RunBounded({Tool("fsck.fat"), "-n", image}, fsckSeconds, &report), 0) << report;
  }

  TempEnvironment environment_;
  // A test may replace it (a restart after a kill): the watchdog follows.
  std::unique_ptr<StandIn> standIn_;

 private:
  int watchdogSeconds_;
  std::unique_ptr<StandInWatchdog> watchdog_;
};

}  // namespace vesp::driver::testing
