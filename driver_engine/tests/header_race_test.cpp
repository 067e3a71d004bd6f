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
#include "driver_engine/testing/header_fixtures.h"
#include "driver_engine/tests/test_environment.h"

namespace vesp::driver {
namespace {

using creation::testing::RunTool;
using testing::BinaryDir;
using testing::ReadAt;
using testing::StandIn;
using testing::TempEnvironment;

const auto* const kSetUp = ::testing::AddGlobalTestEnvironment(new testing::EngineSetUp);

// The local user the races run as, made for this run and removed after it.
class RaceUser {
 public:
  RaceUser() {
    if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0 ||
        access("/usr/bin/setpriv", X_OK) != 0) {
      return;
    }
    name_ = "vesprace" + std::to_string(getpid());
    if (RunTool({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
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
    if (!name_.empty()) RunTool({"/usr/sbin/userdel", name_});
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
    return NextLine(testing::kReadyWaitMs) == "swapped";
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

  static std::string Whole(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::string();
    return ReadAt(path, 0, static_cast<size_t>(info.st_size));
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
