// Starting the driver program as root while another user races the check: the name is
// swapped between a harmless program and a payload of that user as fast as it goes. The
// payload must never run.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "driver_engine/service/standin_process.h"
#include "driver_engine/testing/test_environment.h"

namespace vesp::driver {
namespace {

constexpr uid_t kOtherUser = 65534;

// A folder for programs where the engine accepts them: beside the test program, whose
// folders only root can change.
class ProgramFolder {
 public:
  ProgramFolder() {
    std::string pattern = testing::BinaryDir() + "/service-start-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    chmod(path_.c_str(), 0755);
  }
  ~ProgramFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Swaps `name` between entries made ready under other names, atomically by rename, until
// told to stop.
class Swapper {
 public:
  Swapper(std::string name, std::function<void(const std::string&)> makeFirst,
          std::function<void(const std::string&)> makeSecond)
      : thread_([this, name, makeFirst, makeSecond] {
          const std::string ready = name + ".ready";
          for (int round = 0; !stop_ && round < 1000000; ++round) {
            (round % 2 == 0 ? makeFirst : makeSecond)(ready);
            rename(ready.c_str(), name.c_str());
            swaps_++;
          }
        }) {}
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }
  int swaps() const { return swaps_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

class ServiceStartRace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the race matters for a root caller";
    ASSERT_FALSE(folder_.path().empty());
    // A harmless program the engine would start: a copy of true, owned by root.
    harmless_ = folder_.Path("harmless");
    std::filesystem::copy_file("/bin/true", harmless_);
    chmod(harmless_.c_str(), 0755);
    if (!IsAcceptableDriverBinary(harmless_)) {
      GTEST_SKIP() << "the build folder is open to other users here";
    }
    marker_ = environment_.Path("payload-ran");
    payloadMaster_ = folder_.Path("payload");
    std::ofstream(payloadMaster_) << "#!/bin/sh\necho ran >> '" << marker_ << "'\n";
    chmod(payloadMaster_.c_str(), 0755);
    ASSERT_EQ(chown(payloadMaster_.c_str(), kOtherUser, kOtherUser), 0);
  }

  // Starts the program at path again and again for a second and a half while the swapper
  // runs, and on a busy machine longer (up to ten seconds, at most 8000 tries) until the
  // swapper has had its turns.
  void StartRepeatedly(const std::string& path, const Swapper& swapper) {
    ASSERT_TRUE(testing::WaitUntil([&] { return testing::PathExists(path); }));
    const auto start = std::chrono::steady_clock::now();
    const auto enough = start + std::chrono::milliseconds(1500);
    const auto limit = start + std::chrono::seconds(10);
    for (int tries = 0; tries < 8000; ++tries) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= limit || (now >= enough && (tries >= 2000 || swapper.swaps() > 100))) break;
      EXPECT_FALSE(StartStandIn(path)) << "no driver answers after either program";
    }
    EXPECT_GT(swapper.swaps(), 100) << "the name was swapped meanwhile";
  }

  bool PayloadRan() const { return testing::PathExists(marker_); }

  testing::TempEnvironment environment_;
  ProgramFolder folder_;
  std::string harmless_, payloadMaster_, marker_;
};

TEST_F(ServiceStartRace, AFolderOfAnotherUserIsNeverTrusted) {
  // The other user's own folder: a link to the harmless program, then their script.
  const std::string theirs = folder_.Path("theirs");
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
  const std::string program = theirs + "/twldriver";
  const std::string harmless = harmless_, payload = payloadMaster_;
  Swapper swapper(
      program, [&](const std::string& ready) { symlink(harmless.c_str(), ready.c_str()); },
      [&](const std::string& ready) { link(payload.c_str(), ready.c_str()); });
  StartRepeatedly(program, swapper);
  EXPECT_FALSE(PayloadRan());
  EXPECT_FALSE(IsAcceptableDriverBinary(program));
}

TEST_F(ServiceStartRace, WhatWasCheckedIsWhatRuns) {
  // Even where only root could swap the name, the program is checked and run as one open
  // file: a link is never followed, another user's file never run.
  const std::string program = folder_.Path("twldriver");
  const std::string harmless = harmless_, payload = payloadMaster_;
  Swapper swapper(
      program, [&](const std::string& ready) { link(harmless.c_str(), ready.c_str()); },
      [&](const std::string& ready) { link(payload.c_str(), ready.c_str()); });
  StartRepeatedly(program, swapper);
  EXPECT_FALSE(PayloadRan());
}

TEST_F(ServiceStartRace, ALinkAtTheNameIsResolvedOnceAndChecked) {
  const std::string program = folder_.Path("twldriver");
  const std::string harmless = harmless_, payload = payloadMaster_;
  Swapper swapper(
      program, [&](const std::string& ready) { symlink(harmless.c_str(), ready.c_str()); },
      [&](const std::string& ready) { symlink(payload.c_str(), ready.c_str()); });
  StartRepeatedly(program, swapper);
  EXPECT_FALSE(PayloadRan());
}

TEST(DriverProgram, EveryFolderOnTheWayMustBeClosedToOthers) {
  testing::TempEnvironment environment;
  const std::string beside = testing::BinaryDir() + "/twldriver";
  if (!IsAcceptableDriverBinary(beside)) GTEST_SKIP() << "the build folder is open to others";
  ProgramFolder folder;
  // A folder everybody may write: refused, unless it is sticky (as the shared temporary
  // folder is) and the next step down is the caller's, which nobody else can then move.
  const std::string open = folder.Path("open");
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((open + "/mine").c_str(), 0755), 0);
  std::filesystem::copy_file(beside, open + "/mine/twldriver");
  chmod(open.c_str(), 0777);
  EXPECT_FALSE(IsAcceptableDriverBinary(open + "/mine/twldriver"))
      << "writable by everybody, not sticky";
  chmod(open.c_str(), 01777);
  EXPECT_TRUE(IsAcceptableDriverBinary(open + "/mine/twldriver"))
      << "sticky, next step the caller's";
  if (geteuid() == 0) {
    ASSERT_EQ(chown((open + "/mine").c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_FALSE(IsAcceptableDriverBinary(open + "/mine/twldriver"))
        << "sticky, next step another user's";
    ASSERT_EQ(chown((open + "/mine").c_str(), 0, 0), 0);
  }
  // A group-writable folder of the caller's own.
  const std::string sub = folder.Path("group");
  ASSERT_EQ(mkdir(sub.c_str(), 0775), 0);
  chmod(sub.c_str(), 0775);
  std::filesystem::copy_file(beside, sub + "/twldriver");
  EXPECT_FALSE(IsAcceptableDriverBinary(sub + "/twldriver"));
  chmod(sub.c_str(), 0755);
  EXPECT_TRUE(IsAcceptableDriverBinary(sub + "/twldriver"));
  // A link to an accepted program in an accepted folder is followed once, then checked.
  ASSERT_EQ(symlink((sub + "/twldriver").c_str(), folder.Path("link").c_str()), 0);
  EXPECT_TRUE(IsAcceptableDriverBinary(folder.Path("link")));
  EXPECT_FALSE(IsAcceptableDriverBinary("twldriver")) << "relative";
}

}  // namespace
}  // namespace vesp::driver
