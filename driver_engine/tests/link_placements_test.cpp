// Links a second local user puts on the path of root's writes. Root's container and a
// private file of root's lie in a folder of root's alone; the user links to them from a
// folder of theirs, from the shared sticky folder, or as the second link of a chain root
// starts. Every operation that writes a container or makes an output is run on each
// placement: a write reaches the file only through links of root's own, and a refused one
// answers the operation's read-only or cannot-open status and leaves the file as it was.
// Outputs root makes over a file of its own that others can read are private from their
// first byte, and an expandable copy that fails leaves nothing behind.
//
// Needs root (to make the user and to act as it); skipped otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/testing/file_ops_fixtures.h"
#include "driver_engine/testing/race_user.h"
#include "driver_engine/testing/test_environment.h"

namespace vesp::driver {
namespace {

using testing::LstatOf;
using testing::RaceUser;
using testing::StandIn;
using testing::TempEnvironment;
using testing::Whole;
using testing::WriteAt;

const auto* const kProcess = ::testing::AddGlobalTestEnvironment(new testing::EngineProcess);

constexpr const char* kPartition = "\\Device\\Harddisk7\\Partition1";
constexpr uint64_t kContainerKB = 2048;

std::set<std::string> NamesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.insert(entry.path().filename());
  return names;
}

class LinkPlacements : public ::testing::Test {
 public:
  void SetUp() override {
    if (!user_.usable()) GTEST_SKIP() << "needs root, useradd and setpriv";
    ASSERT_TRUE(standIn_.running());
    ASSERT_EQ(chmod(env_.root().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(vault_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(mine_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(theirs_.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs_.c_str(), user_.uid(), user_.gid()), 0);
    ASSERT_EQ(mkdir(shared_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);

    // Every container has the same password, so that a write that reached the wrong one
    // would be taken for a fine one; each holds a property, so that clearing them changes
    // bytes.
    MakeContainer(template_, false);
    const std::string note = "kept\n";
    int32_t size = static_cast<int32_t>(note.size());
    ASSERT_EQ(TWLSetNamedProperty(template_.c_str(), "note", note.data(), &size), 0);
    MakeContainer(source_, false);
    MakeContainer(expandable_, true);
    WriteAt(front_, 0, testing::RandomBytes(5000, 5));
    std::filesystem::copy_file(source_, disk_);
    std::ofstream(env_.devicesPath(), std::ios::app)
        << "device\t" << kPartition << "\t" << disk_ << "\n";
    // The user's own container and a header backup of it, which a restore writes.
    MakeContainer(theirContainer_, false);
    ASSERT_EQ(TWLBackupKey(theirContainer_.c_str(), theirBackup_.c_str()), 0);
    GiveToUser(theirBackup_);
  }

  void MakeContainer(const std::string& path, bool expandable) {
    std::filesystem::remove(path);
    uint64_t sizeKB = kContainerKB;
    const int32_t sparse = expandable ? 1 : 0;
    ASSERT_EQ(CreateNewVolumeQuick(path.c_str(), "pw", &sizeKB, nullptr, TWL_CIPHER_AES256_XTS,
                                   &sparse, 0, 0, 0, 0, 0, 0),
              0);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  }
  void GiveToUser(const std::string& path) {
    ASSERT_EQ(lchown(path.c_str(), user_.uid(), user_.gid()), 0);
  }
  void Link(const std::string& target, const std::string& at, bool theirs) {
    ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
    if (theirs) GiveToUser(at);
  }

  RaceUser user_;
  TempEnvironment env_;
  StandIn standIn_{env_};
  std::string vault_ = env_.Path("vault");    // root's alone
  std::string mine_ = env_.Path("mine");      // root's, others may look in
  std::string theirs_ = env_.Path("theirs");  // the user's
  std::string shared_ = env_.Path("shared");  // everybody's, sticky
  std::string template_ = env_.Path("template.twly");
  std::string source_ = mine_ + "/source.twly";
  std::string expandable_ = mine_ + "/sparse.twly";
  std::string front_ = mine_ + "/front.jpg";
  std::string disk_ = mine_ + "/disk.img";
  std::string theirContainer_ = theirs_ + "/own.twly";
  std::string theirBackup_ = theirs_ + "/own.key";
};

// ---------------------------------------------------------------- links on the way

// Where the link lies; the path given to the operation leads to name in the vault.
struct Placement {
  const char* name;
  bool trusted;        // every link on the way is root's
  bool lastComponent;  // the link is the path's last component
  std::function<std::string(LinkPlacements&, const std::string& tag, const std::string& name)> make;
};

const Placement kPlacements[] = {
    {"the user's link as the last component", false, true,
     [](LinkPlacements& f, const std::string& tag, const std::string& name) {
       const std::string at = f.theirs_ + "/last-" + tag;
       f.Link(f.vault_ + "/" + name, at, true);
       return at;
     }},
    {"the user's link in the middle", false, false,
     [](LinkPlacements& f, const std::string& tag, const std::string& name) {
       f.Link(f.vault_, f.theirs_ + "/sub-" + tag, true);
       return f.theirs_ + "/sub-" + tag + "/" + name;
     }},
    {"the user's link in the sticky folder", false, false,
     [](LinkPlacements& f, const std::string& tag, const std::string& name) {
       f.Link(f.vault_, f.shared_ + "/box-" + tag, true);
       return f.shared_ + "/box-" + tag + "/" + name;
     }},
    {"root's link to the user's link to the vault", false, false,
     [](LinkPlacements& f, const std::string& tag, const std::string& name) {
       f.Link(f.vault_, f.theirs_ + "/second-" + tag, true);
       f.Link(f.theirs_ + "/second-" + tag, f.mine_ + "/first-" + tag, false);
       return f.mine_ + "/first-" + tag + "/" + name;
     }},
    {"root's own link to root's file", true, true,
     [](LinkPlacements& f, const std::string& tag, const std::string& name) {
       const std::string at = f.mine_ + "/own-" + tag;
       f.Link(f.vault_ + "/" + name, at, false);
       return at;
     }},
    {"root's chain of two links in the middle", true, false,
     [](LinkPlacements& f, const std::string& tag, const std::string& name) {
       f.Link(f.vault_, f.mine_ + "/b-" + tag, false);
       f.Link("b-" + tag, f.mine_ + "/a-" + tag, false);
       return f.mine_ + "/a-" + tag + "/" + name;
     }},
    {"root's system-style link in the sticky folder", true, false,
     [](LinkPlacements& f, const std::string& tag, const std::string& name) {
       f.Link(f.vault_, f.shared_ + "/run-" + tag, false);
       return f.shared_ + "/run-" + tag + "/" + name;
     }},
};

struct Operation {
  const char* name;
  bool output;      // makes a file (a link as the last component is never followed)
  int32_t refused;  // the answer when the file reached cannot be written
  std::function<int32_t(LinkPlacements&, const std::string& path)> run;
};

int32_t Hidden(const std::string& path) {
  const uint64_t hiddenKB = 1024;
  return CreateHiddenVolume(path.c_str(), "pw", "hidden", &hiddenKB, nullptr, 0, 0, 0, 0, 0, 0);
}

const Operation kOperations[] = {
    {"TWLRestoreKey", false, 6057,
     [](LinkPlacements& f, const std::string& path) {
       return TWLRestoreKey(path.c_str(), f.theirBackup_.c_str(), 0);
     }},
    {"TWLRestoreKey forced", false, 6057,
     [](LinkPlacements& f, const std::string& path) {
       return TWLRestoreKey(path.c_str(), f.theirBackup_.c_str(), 1);
     }},
    {"ChangeTWLVolumePassword", false, 7500,
     [](LinkPlacements&, const std::string& path) {
       return ChangeTWLVolumePassword(path.c_str(), "pw", "", "changed", 3);
     }},
    {"ClearTWLVolumePassword", false, 7500,
     [](LinkPlacements&, const std::string& path) {
       return ClearTWLVolumePassword(path.c_str(), "pw", 3);
     }},
    {"TWLSetNamedProperty", false, 6061,
     [](LinkPlacements&, const std::string& path) {
       const std::string value = "ssh-ed25519 AAAA... planted\n";
       int32_t size = static_cast<int32_t>(value.size());
       return TWLSetNamedProperty(path.c_str(), "note", value.data(), &size);
     }},
    {"TWLClearAllNamedProperties", false, 6061,
     [](LinkPlacements&, const std::string& path) {
       return TWLClearAllNamedProperties(path.c_str());
     }},
    {"TWLSetContainerContents", false, 6061,
     [](LinkPlacements&, const std::string& path) {
       const std::string block(300, 'Z');
       return TWLSetContainerContents(path.c_str(), block.data(), 300, 1);
     }},
    {"CreateHiddenVolume", false, TWL_STATUS_ACCESS_DENIED,
     [](LinkPlacements&, const std::string& path) { return Hidden(path); }},
    {"TWLBackupKey", true, 6054,
     [](LinkPlacements& f, const std::string& path) {
       return TWLBackupKey(f.source_.c_str(), path.c_str());
     }},
    {"TWLGlueFiles", true, 6002,
     [](LinkPlacements& f, const std::string& path) {
       return TWLGlueFiles(f.front_.c_str(), f.source_.c_str(), path.c_str(), nullptr, 0, 0, 0, 0,
                           0, 0);
     }},
    {"TWLPartitionToFile", true, 6020,
     [](LinkPlacements&, const std::string& path) {
       return TWLPartitionToFile(kPartition, path.c_str(), nullptr, 0, 0, 0, 0, 0, 0);
     }},
    {"TWLCopyExpandableVespVolume", true, TWL_STATUS_REQUEST_FAILED,
     [](LinkPlacements& f, const std::string& path) {
       return TWLCopyExpandableVespVolume(f.expandable_.c_str(), path.c_str(), nullptr, 0, 0, 0, 0,
                                          0, 0);
     }},
};

TEST_F(LinkPlacements, AWriteFollowsOnlyTheCallersAndRootsLinks) {
  int n = 0;
  for (const Operation& operation : kOperations) {
    for (const Placement& placement : kPlacements) {
      SCOPED_TRACE(std::string(operation.name) + " through " + placement.name);
      const std::string tag = std::to_string(++n);
      // The file reached: root's container, or for an output root's own private file,
      // which an output may replace.
      const std::string name = "reached-" + tag;
      const std::string reached = vault_ + "/" + name;
      if (operation.output) {
        WriteAt(reached, 0, "root's own private file\n");
      } else {
        std::filesystem::copy_file(template_, reached);
      }
      ASSERT_EQ(chmod(reached.c_str(), 0600), 0);
      const std::string before = Whole(reached);
      const std::set<std::string> vaultBefore = NamesIn(vault_);
      const std::string path = placement.make(*this, tag, name);
      const struct stat linkBefore = LstatOf(path);

      const int32_t status = operation.run(*this, path);

      const bool written = placement.trusted && !(operation.output && placement.lastComponent);
      if (written) {
        EXPECT_EQ(status, 0);
        EXPECT_NE(Whole(reached), before) << "the write did not reach the file";
        EXPECT_EQ(LstatOf(reached).st_mode & 07777, 0600u);
      } else {
        EXPECT_EQ(status, operation.refused);
        EXPECT_TRUE(Whole(reached) == before) << "the file behind the link changed";
      }
      // Nothing is left beside it, and a link at the end stays the link it was.
      EXPECT_EQ(NamesIn(vault_), vaultBefore);
      if (placement.lastComponent) {
        const struct stat linkAfter = LstatOf(path);
        EXPECT_TRUE(S_ISLNK(linkAfter.st_mode));
        EXPECT_EQ(linkAfter.st_ino, linkBefore.st_ino);
      }
    }
  }
}

// ---------------------------------------------------------------- private outputs

// What another user can get of a file: the first bytes through a descriptor the user
// opened on it before the call, and whether the user can open it by its name after it.
class OtherReader {
 public:
  OtherReader(const RaceUser& user, const std::string& path) {
    int request[2], answer[2];
    if (pipe2(request, O_CLOEXEC) != 0 || pipe2(answer, O_CLOEXEC) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      // Only calls that are safe after fork: the engine's process may hold threads.
      if (setresgid(user.gid(), user.gid(), user.gid()) != 0 ||
          setresuid(user.uid(), user.uid(), user.uid()) != 0) {
        _exit(3);
      }
      const int early = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      char go = 0;
      if (write(answer[1], early >= 0 ? "o" : "x", 1) != 1 || read(request[0], &go, 1) != 1) {
        _exit(4);
      }
      Report report{};
      if (early >= 0) report.earlyBytes = pread(early, report.early, sizeof report.early, 0);
      const int late = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      report.lateError = late >= 0 ? 0 : errno;
      if (late >= 0) report.lateBytes = pread(late, report.late, sizeof report.late, 0);
      _exit(write(answer[1], &report, sizeof report) == sizeof report ? 0 : 5);
    }
    close(request[0]);
    close(answer[1]);
    request_ = request[1];
    answer_ = answer[0];
    char opened = 0;
    openedEarly_ = read(answer_, &opened, 1) == 1 && opened == 'o';
  }
  ~OtherReader() {
    if (request_ >= 0) close(request_);
    if (answer_ >= 0) close(answer_);
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }
  OtherReader(const OtherReader&) = delete;
  OtherReader& operator=(const OtherReader&) = delete;

  bool openedEarly() const { return openedEarly_; }

  struct Report {
    char early[64];
    ssize_t earlyBytes;
    char late[64];
    ssize_t lateBytes;
    int lateError;
  };
  // After the call: what the user reads now.
  bool Read(Report& report) {
    if (write(request_, "g", 1) != 1) return false;
    return read(answer_, &report, sizeof report) == static_cast<ssize_t>(sizeof report);
  }

 private:
  pid_t child_ = -1;
  int request_ = -1;
  int answer_ = -1;
  bool openedEarly_ = false;
};

TEST_F(LinkPlacements, AnOutputOverTheCallersReadableFileIsPrivateFromItsFirstByte) {
  const std::string old(64, 'o');
  int n = 0;
  for (const Operation& operation : kOperations) {
    if (!operation.output) continue;
    SCOPED_TRACE(operation.name);
    const std::string target = mine_ + "/readable-" + std::to_string(++n);
    WriteAt(target, 0, old);
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);  // as umask 022 leaves it
    const struct stat before = LstatOf(target);
    OtherReader reader(user_, target);
    ASSERT_TRUE(reader.openedEarly());

    ASSERT_EQ(operation.run(*this, target), 0);

    const struct stat after = LstatOf(target);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_NE(after.st_ino, before.st_ino) << "the old file was written in place";
    EXPECT_NE(Whole(target), old);
    OtherReader::Report report{};
    ASSERT_TRUE(reader.Read(report));
    // The descriptor still reads the old file; the name is no longer the user's to open.
    EXPECT_EQ(report.earlyBytes, 64);
    EXPECT_EQ(std::string(report.early, 64), old);
    EXPECT_EQ(report.lateError, EACCES);
    EXPECT_EQ(NamesIn(mine_).count("readable-" + std::to_string(n)), 1u);
  }
  // Nothing but the outputs and what was there: no file made beside is left.
  for (const std::string& name : NamesIn(mine_)) EXPECT_NE(name[0], '.') << name;
}

// ---------------------------------------------------------------- the expandable copy

TEST_F(LinkPlacements, ACopyThatFailsLeavesNoFileAndNoChangedFile) {
  const std::string newName = mine_ + "/copy-new";
  const std::string existing = mine_ + "/copy-existing";
  WriteAt(existing, 0, "root's earlier copy\n");
  ASSERT_EQ(chmod(existing.c_str(), 0600), 0);
  const struct stat existingBefore = LstatOf(existing);
  struct Case {
    const char* name;
    std::string source;
    int32_t status;
  } cases[] = {
      {"a source that is not sparse", source_, 8100},
      {"a source that is no container", front_, -99},
      {"a source that is missing", mine_ + "/missing", -99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        TWLCopyExpandableVespVolume(c.source.c_str(), newName.c_str(), nullptr, 0, 0, 0, 0, 0, 0),
        c.status);
    EXPECT_FALSE(testing::PathExists(newName));
    EXPECT_EQ(
        TWLCopyExpandableVespVolume(c.source.c_str(), existing.c_str(), nullptr, 0, 0, 0, 0, 0, 0),
        c.status);
    EXPECT_TRUE(Whole(existing) == "root's earlier copy\n");
    EXPECT_EQ(LstatOf(existing).st_ino, existingBefore.st_ino);
  }
  for (const std::string& name : NamesIn(mine_)) EXPECT_NE(name[0], '.') << name;
}

TEST_F(LinkPlacements, ACopysModeFollowsOnlyTheSourcesReadOnlyState) {
  struct Case {
    mode_t source;
    mode_t copy;
  } cases[] = {{0644, 0600}, {0600, 0600}, {0444, 0400}, {0400, 0400}, {0666, 0600}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.source));
    ASSERT_EQ(chmod(expandable_.c_str(), c.source), 0);
    const std::string target = shared_ + "/copy-" + std::to_string(++n);
    ASSERT_EQ(
        TWLCopyExpandableVespVolume(expandable_.c_str(), target.c_str(), nullptr, 0, 0, 0, 0, 0, 0),
        0);
    EXPECT_EQ(LstatOf(target).st_mode & 07777, c.copy);
    EXPECT_EQ(LstatOf(target).st_mtim.tv_sec, LstatOf(expandable_).st_mtim.tv_sec);
  }
}

}  // namespace
}  // namespace vesp::driver
