// A second local user races the header writes of util.so and the stand-in. The user owns
// a container in a folder of their own; while root changes a password, sets a property or
// restores a header backup of that container, a helper acting as that user (setpriv) puts
// a link to root's own container in its place after the n-th close of the file, for every
// n the operation makes, and once before it starts. Root's container must stay as it was,
// whatever the operation answers.
//
// Needs root (to make the user and to act as it); skipped otherwise. The user is removed
// again when the tests end.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver_engine/create/testing/run_tool.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/io/driver_io.h"
#include "driver_engine/link/driver_link.h"
#include "driver_engine/testing/file_facts.h"
#include "driver_engine/testing/header_fixtures.h"
#include "driver_engine/testing/race_user.h"
#include "driver_engine/testing/test_environment.h"

namespace vesp::driver {
namespace {

using testing::HoldsOpen;
using testing::RaceUser;
using testing::StandIn;
using testing::Swapper;
using testing::TempEnvironment;
using testing::Whole;

const auto* const kSetUp = ::testing::AddGlobalTestEnvironment(new testing::EngineSetUp);

struct RaceCase {
  const char* name;
  // The operation on the user's container; backup is a header backup of it.
  std::function<int32_t(const std::string& container, const std::string& backup)> run;
};

class HeaderRace : public ::testing::TestWithParam<RaceCase> {
 protected:
  void SetUp() override {
    if (!user_.usable()) GTEST_SKIP() << "needs root, useradd and setpriv";
    ASSERT_TRUE(standIn_.running());
    // The user's folder: reachable by them, theirs to change.
    ASSERT_EQ(chmod(env_.root().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder_.c_str(), user_.uid(), user_.gid()), 0);
    recipe_.passwords = {{1, "master", 0}, {3, "third", 0}};
    const std::string image = testing::MakeFatImage(env_.root(), "plain.img");
    ASSERT_TRUE(testing::MakeContainerFile(recipe_, image, template_));
    // Root's own container, with the same passwords: a write that reached it would be
    // taken as a fine one by every later read.
    ASSERT_TRUE(testing::MakeContainerFile(recipe_, image, victim_));
    ASSERT_EQ(chmod(victim_.c_str(), 0600), 0);
    victimBytes_ = Whole(victim_);
    ASSERT_FALSE(victimBytes_.empty());
  }

  // A fresh container of the user's at the path, and a header backup of it.
  void FreshContainer() {
    std::filesystem::remove(container_);
    std::filesystem::copy_file(template_, container_);
    ASSERT_EQ(chown(container_.c_str(), user_.uid(), user_.gid()), 0);
    std::filesystem::remove(backup_);
    ASSERT_EQ(TWLBackupKey(container_.c_str(), backup_.c_str()), 0);
  }

  RaceUser user_;
  TempEnvironment env_;
  StandIn standIn_{env_};
  vesp::testing::ContainerRecipe recipe_;
  std::string folder_ = env_.Path("theirs");
  std::string container_ = folder_ + "/c.twly";
  std::string template_ = env_.Path("template.twly");
  std::string victim_ = env_.Path("victim.twly");
  std::string backup_ = env_.Path("c.key");
  std::string victimBytes_;
};

TEST_P(HeaderRace, ALinkSwappedInAfterAnyCloseLeavesTheLinkedFileAsItWas) {
  constexpr int kMostCloses = 8;
  int swaps = 0;
  for (int closes = 0; closes <= kMostCloses; ++closes) {
    SCOPED_TRACE("link after close " + std::to_string(closes));
    FreshContainer();
    Swapper swapper(user_, container_, victim_, closes);
    ASSERT_EQ(swapper.NextLine(testing::kReadyWaitMs), "ready");
    if (closes == 0) {
      ASSERT_EQ(swapper.NextLine(testing::kReadyWaitMs), "swapped");
    }
    struct stat original {};
    ASSERT_EQ(stat(container_.c_str(), &original), 0);
    const int32_t status = GetParam().run(container_, backup_);
    // The stand-in may close the file only after it has answered: those closes are the
    // operation's too, and the swapper is asked once nothing holds the file any more.
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return !HoldsOpen(getpid(), original) && !HoldsOpen(standIn_.pid(), original); }));
    const bool swapped = closes == 0 || swapper.SwappedByNow();
    if (swapped) ++swaps;
    EXPECT_TRUE(Whole(victim_) == victimBytes_) << "root's container changed; answered " << status;
    if (!swapped) {
      EXPECT_EQ(status, 0) << "nothing raced this one";
    }
  }
  EXPECT_GE(swaps, 2) << "the link came in after a close at least once";
}

// Root's own link to root's own container, in the race user's folder: the link is followed
// once, and the header writes reach the file it led to then. When the user puts a link of
// theirs to root's other container in its place, at any point of the operation, that
// container stays as it was and the write is refused.
class LinkedContainer : public HeaderRace {
 protected:
  void FreshLink() {
    std::filesystem::remove(mine_);
    std::filesystem::copy_file(template_, mine_);
    // Readable by the user, so that the swapper can watch its closes; written by root alone.
    ASSERT_EQ(chmod(mine_.c_str(), 0644), 0);
    std::filesystem::remove(link_);
    ASSERT_EQ(symlink(mine_.c_str(), link_.c_str()), 0);
    mineBytes_ = Whole(mine_);
  }

  std::string mine_ = env_.Path("mine.twly");
  std::string link_ = folder_ + "/link.twly";
  std::string mineBytes_;
};

TEST_F(LinkedContainer, HeaderWritesGoThroughTheCallersOwnLink) {
  FreshLink();
  ASSERT_EQ(ChangeTWLVolumePassword(link_.c_str(), "master", "", "changed", 3), 0);
  EXPECT_NE(Whole(mine_), mineBytes_) << "the change did not reach the linked container";
  const std::string changed = Whole(mine_);
  EXPECT_EQ(ChangeTWLVolumePassword(link_.c_str(), "master", "", "again", 3), 0);
  EXPECT_NE(Whole(mine_), changed);
  EXPECT_EQ(ClearTWLVolumePassword(link_.c_str(), "master", 3), 0);
  EXPECT_TRUE(Whole(victim_) == victimBytes_);
  struct stat info {};
  ASSERT_EQ(lstat(link_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced by a file";
}

TEST_F(LinkedContainer, ALinkSwappedInAtAnyCloseNeverReachesTheOtherContainer) {
  constexpr int kMostCloses = 6;
  int refused = 0;
  for (int closes = 0; closes <= kMostCloses; ++closes) {
    SCOPED_TRACE("link after close " + std::to_string(closes));
    FreshLink();
    Swapper swapper(user_, link_, victim_, closes);
    ASSERT_EQ(swapper.NextLine(5000), "ready");
    if (closes == 0) {
      ASSERT_EQ(swapper.NextLine(5000), "swapped");
    }
    struct stat original {};
    ASSERT_EQ(stat(mine_.c_str(), &original), 0);
    const int32_t status = ChangeTWLVolumePassword(link_.c_str(), "master", "", "changed", 3);
    // Asked once nothing holds the linked file any more, as above.
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return !HoldsOpen(getpid(), original) && !HoldsOpen(standIn_.pid(), original); }));
    const bool swapped = closes == 0 || swapper.SwappedByNow();
    EXPECT_TRUE(Whole(victim_) == victimBytes_)
        << "root's other container changed; answered " << status;
    if (swapped && status != 0) {
      ++refused;
      EXPECT_TRUE(Whole(mine_) == mineBytes_) << "a refused change reached the linked container";
    }
    if (!swapped) {
      EXPECT_EQ(status, 0) << "nothing raced this one";
    }
  }
  EXPECT_GE(refused, 1) << "the link the user put there before the start was refused";
}

// On one connection, as an operation's check and its write: the link is followed at the
// first read; whatever link is put in its place afterwards, by the user or by root, a write
// that would reach another file than the one read is refused and that file stays as it was.
TEST_F(LinkedContainer, AWriteAfterTheLinkWasSwappedIsRefused) {
  for (const bool theirs : {true, false}) {
    SCOPED_TRACE(theirs ? "the user's link" : "root's own link");
    FreshLink();
    DriverLink link;
    ASSERT_TRUE(OpenDriverDevice(link));
    std::string header(512, '\0');
    ASSERT_TRUE(DriverReadFile(link_.c_str(), header.data(), 512, 0, 0, link));
    ASSERT_EQ(header, mineBytes_.substr(0, 512));
    // Before the swap, the same connection writes the linked file.
    ASSERT_TRUE(DriverWriteFile(link_.c_str(), header.data(), 512, 0, 0, link));

    const std::string beside = folder_ + "/swap.twly";
    ASSERT_EQ(symlink(victim_.c_str(), beside.c_str()), 0);
    if (theirs) {
      ASSERT_EQ(lchown(beside.c_str(), user_.uid(), user_.gid()), 0);
    }
    ASSERT_EQ(rename(beside.c_str(), link_.c_str()), 0);
    const std::string planted(512, 'X');
    EXPECT_FALSE(DriverWriteFile(link_.c_str(), planted.data(), 512, 0, 0, link));
    EXPECT_FALSE(DriverReadFile(link_.c_str(), header.data(), 512, 0, 0, link));
    EXPECT_TRUE(Whole(victim_) == victimBytes_) << "the swapped-in container changed";
    EXPECT_TRUE(Whole(mine_) == mineBytes_);
  }
}

int32_t ChangePassword(const std::string& container, const std::string&) {
  return ChangeTWLVolumePassword(container.c_str(), "master", "", "changed", 3);
}

int32_t ClearPassword(const std::string& container, const std::string&) {
  return ClearTWLVolumePassword(container.c_str(), "master", 3);
}

int32_t SetProperty(const std::string& container, const std::string&) {
  const std::string value = "ssh-ed25519 AAAA... planted\n";
  int32_t size = static_cast<int32_t>(value.size());
  return TWLSetNamedProperty(container.c_str(), "note", value.data(), &size);
}

int32_t RestoreHeader(const std::string& container, const std::string& backup) {
  return TWLRestoreKey(container.c_str(), backup.c_str(), 0);
}

INSTANTIATE_TEST_SUITE_P(Operations, HeaderRace,
                         ::testing::Values(RaceCase{"PasswordChange", ChangePassword},
                                           RaceCase{"SlotClear", ClearPassword},
                                           RaceCase{"PropertySet", SetProperty},
                                           RaceCase{"HeaderRestore", RestoreHeader}),
                         [](const ::testing::TestParamInfo<RaceCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vesp::driver
