// What the tests that mount through FUSE start from.
//
//   class MyMountTest : public testing::MountingTest {
//    protected:
//     MyMountTest() : MountingTest(/*watchdogSeconds=*/90) {}
//   };
//   TEST_F(MyMountTest, Something) {
//     ASSERT_EQ(RunBounded({Tool("mkfs.fat"), "-C", "-F", "16", image, "8192"}), 0);
//     ASSERT_TRUE(MakeContainer(image, container, kPassword));
//     int32_t option = 0;
//     ASSERT_EQ(Mount("F", container.c_str(), &option, kPassword), 0);
//     EXPECT_FAILS_WITH(mkdir((Drive('F') + "/x/y").c_str(), 0700), ENOENT);
//     UnmountAndCheck("F", container, kPassword, environment_.Path("out.img"));
//   }
//
// `MountingTest` gives a temporary environment with the real stand-in running in it,
// watched so that a hung mount kills the stand-in and the test fails instead of stalling
// the run; at the end every drive is unmounted by force while the stand-in still runs, the
// stand-in is stopped, and a mount left under the environment fails the test and is
// detached. A fixture's own SetUp calls `MountingTest::SetUp()` first and goes on only
// when `Ready()`. Passwords are the bytes `Mount` takes; the container tool gets them as
// hex, made here.
#pragma once

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/testing/test_environment.h"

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

// The bytes of `password` in hex, as the tests' container tool takes them (any bytes, with
// no text conversion on the way).
inline std::string PasswordHex(const std::string& password) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : password) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xF];
  }
  return hex;
}

// The plain image `image` encrypted by the tests' container tool into `container` (left
// alone when it exists), opened by `password`; `options` go to the tool as they are
// ("--version", "5", "--cipher", "99", ...). False when the tool failed.
inline bool MakeContainer(const std::string& image, const std::string& container,
                          const std::string& password,
                          const std::vector<std::string>& options = {}) {
  std::vector<std::string> words = {BinaryDir() + "/twl_make_container",
                                    "make",
                                    image,
                                    container,
                                    "--password-hex",
                                    PasswordHex(password)};
  words.insert(words.end(), options.begin(), options.end());
  return RunBounded(words) == 0;
}

// `container` decrypted by the tests' container tool into the plain image `out` (for
// fsck.fat and mtools); false when the tool failed.
inline bool ExtractContainer(const std::string& container, const std::string& password,
                             const std::string& out) {
  return RunBounded({BinaryDir() + "/twl_make_container", "extract", container, out,
                     "--password-hex", PasswordHex(password)}) == 0;
}

// The text of an errno value, so that a failed expectation names both causes.
inline std::string Errno(int value) { return std::string(strerrordesc_np(value)); }

// `call` failed: it returned -1 and set errno to `code`.
#define EXPECT_FAILS_WITH(call, code)                                                       \
  do {                                                                                      \
    errno = 0;                                                                              \
    long result_ = static_cast<long>(call);                                                 \
    int error_ = errno;                                                                     \
    EXPECT_EQ(result_, -1) << #call;                                                        \
    EXPECT_EQ(::vesp::driver::testing::Errno(error_), ::vesp::driver::testing::Errno(code)) \
        << #call;                                                                           \
  } while (0)

// `bytes` written to `path` (made 0600 when missing; `flags` O_TRUNC or O_APPEND, or
// O_EXCL to make it new); false when a call failed.
inline bool WriteFile(const std::string& path, const std::string& bytes, int flags = O_TRUNC) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  // Bounded: each round writes at least one byte or stops.
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0 && done == bytes.size();
}

// The whole file, or "<does not open>".
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<does not open>";
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// ASCII letters in upper case, as the volume compares names.
inline std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// The free blocks the mounted drive reports.
inline uint64_t FreeBlocks(const std::string& drive) {
  struct statvfs info {};
  EXPECT_EQ(statvfs(drive.c_str(), &info), 0);
  return info.f_bfree;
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

  // The folder the drive `letter` is mounted at.
  std::string Drive(char letter) const { return environment_.runtime() + "/" + letter; }

  // Unmounts `drive` without force, checks that nothing stays mounted, decrypts
  // `container` into `image` and has fsck.fat -n find nothing to fix there.
  void UnmountAndCheck(const char* drive, const std::string& container, const std::string& password,
                       const std::string& image, int fsckSeconds = 60) {
    const int32_t noForce = 0;
    ASSERT_EQ(UnMount(drive, &noForce), 0);
    EXPECT_TRUE(MountsUnder(environment_.root()).empty());
    ASSERT_TRUE(ExtractContainer(container, password, image));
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
