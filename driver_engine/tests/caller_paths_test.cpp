// A path means the caller's file wherever it is resolved. /proc/self/fd/N and /dev/fd/N
// name the caller's descriptor N; the driver is another process, holding a container of
// its own at the same number, and every request that names a container must reach the
// caller's. A descriptor whose folder is gone leads nowhere, whatever now has that
// folder's old name. And an output's commit puts at the name only the file the engine
// wrote: a second user who swaps the temporary name fails the call and gets nothing of it.
//
// The second user needs root (skipped otherwise, as the rows that need it).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/io/driver_io.h"
#include "driver_engine/link/driver_link.h"
#include "driver_engine/testing/caller_descriptors.h"
#include "driver_engine/testing/file_ops_fixtures.h"
#include "driver_engine/testing/race_user.h"
#include "driver_engine/testing/test_environment.h"

namespace vesp::driver {
namespace {

using testing::DescriptorAt;
using testing::DescriptorHolding;
using testing::MakeNotedContainer;
using testing::NoteOf;
using testing::RaceUser;
using testing::StandIn;
using testing::TempEnvironment;
using testing::Whole;

const auto* const kProcess = ::testing::AddGlobalTestEnvironment(new testing::EngineProcess);

class CallerPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standIn_.running());
    MakeNotedContainer(mine_, "pwA", "A");
    MakeNotedContainer(standIns_, "pwB", "B");
  }

  TempEnvironment env_;
  StandIn standIn_{env_};
  std::string mine_ = env_.Path("a.twly");        // the caller's, at its descriptor N
  std::string standIns_ = env_.Path("b.twly");    // the driver's, at its descriptor N
};

struct NamedRequest {
  const char* name;
  // Runs the request on path; its status.
  std::function<int32_t(CallerPaths&, const std::string& path)> run;
  // Checks that it reached the caller's container (a) and left the driver's (b) alone.
  std::function<void(const std::string& a, const std::string& b)> reached;
};

constexpr const char* kTablePartition = "\\Device\\Harddisk6\\Partition1";

class CallerPathsTable : public CallerPaths {
 public:
  void SetUp() override {
    CallerPaths::SetUp();
    if (HasFatalFailure()) return;
    testing::WriteAt(Out("front.jpg"), 0, testing::RandomBytes(5000, 7));
    testing::WriteAt(Out("disk.img"), 0, testing::RandomBytes(4096, 1));
    ASSERT_EQ(truncate(Out("disk.img").c_str(),
                       static_cast<off_t>(std::filesystem::file_size(mine_))),
              0);
    std::ofstream(env_.devicesPath(), std::ios::app)
        << "device\t" << kTablePartition << "\t" << Out("disk.img") << "\n";
  }
  std::string Out(const std::string& name) const { return env_.Path(name); }
};

std::string Beside(const std::string& container, const std::string& name) {
  return std::filesystem::path(container).parent_path() / name;
}

const NamedRequest kRequests[] = {
    {"check password", [](CallerPaths&, const std::string& p) {
       return CheckTWLVolumePassword(p.c_str(), "pwA");
     },
     [](const std::string&, const std::string&) {}},
    {"password kind", [](CallerPaths&, const std::string& p) {
       return GetPasswordKind(p.c_str(), "pwA") == 1024 ? 0 : -1;
     },
     [](const std::string&, const std::string&) {}},
    {"change password", [](CallerPaths&, const std::string& p) {
       return ChangeTWLVolumePassword(p.c_str(), "pwA", "", "new", 1);
     },
     [](const std::string& a, const std::string& b) {
       EXPECT_EQ(CheckTWLVolumePassword(a.c_str(), "new"), 0);
       EXPECT_EQ(CheckTWLVolumePassword(b.c_str(), "pwB"), 0);
       EXPECT_EQ(CheckTWLVolumePassword(b.c_str(), "new"), 3);
     }},
    {"read property", [](CallerPaths&, const std::string& p) {
       return NoteOf(p) == "A" ? 0 : -1;
     },
     [](const std::string&, const std::string&) {}},
    {"write property", [](CallerPaths&, const std::string& p) {
       int32_t size = 3;
       return TWLSetNamedProperty(p.c_str(), "note", "new", &size);
     },
     [](const std::string& a, const std::string& b) {
       EXPECT_EQ(NoteOf(a), "new");
       EXPECT_EQ(NoteOf(b), "B");
     }},
    {"write contents", [](CallerPaths&, const std::string& p) {
       std::vector<uint8_t> block(512, 0x5A);
       return TWLSetContainerContents(p.c_str(), block.data(), 512, 4);
     },
     [](const std::string& a, const std::string& b) {
       std::vector<uint8_t> block(512, 0);
       ASSERT_EQ(TWLGetContainerContents(a.c_str(), block.data(), 512, 4), 0);
       EXPECT_EQ(block, std::vector<uint8_t>(512, 0x5A));
       ASSERT_EQ(TWLGetContainerContents(b.c_str(), block.data(), 512, 4), 0);
       EXPECT_NE(block, std::vector<uint8_t>(512, 0x5A));
     }},
    {"header backup", [](CallerPaths& f, const std::string& p) {
       return TWLBackupKey(p.c_str(), static_cast<CallerPathsTable&>(f).Out("a.key").c_str());
     },
     [](const std::string& a, const std::string&) {
       const std::string key = std::filesystem::path(a).parent_path() / "a.key";
       const std::string direct = std::filesystem::path(a).parent_path() / "direct.key";
       ASSERT_EQ(TWLBackupKey(a.c_str(), direct.c_str()), 0);
       EXPECT_EQ(Whole(key), Whole(direct));
     }},
    {"glued back file", [](CallerPaths& f, const std::string& p) {
       auto& t = static_cast<CallerPathsTable&>(f);
       return TWLGlueFiles(t.Out("front.jpg").c_str(), p.c_str(), t.Out("glued.jpg").c_str(),
                           nullptr, 0, 0, 0, 0, 0, 0);
     },
     [](const std::string& a, const std::string&) {
       ASSERT_EQ(TWLGlueFiles(Beside(a, "front.jpg").c_str(), a.c_str(),
                              Beside(a, "direct.jpg").c_str(), nullptr, 0, 0, 0, 0, 0, 0),
                 0);
       EXPECT_EQ(Whole(Beside(a, "glued.jpg")), Whole(Beside(a, "direct.jpg")));
     }},
    {"file to partition", [](CallerPaths&, const std::string& p) {
       return TWLFileToPartition(p.c_str(), kTablePartition, nullptr, 0, 0, 0, 0, 0, 0);
     },
     [](const std::string& a, const std::string&) {
       EXPECT_EQ(Whole(Beside(a, "disk.img")), Whole(a));
     }},
    {"header restore", [](CallerPaths& f, const std::string& p) {
       // A's own backup, taken after a change of its password, is written back to it.
       const std::string key = static_cast<CallerPathsTable&>(f).Out("kept.key");
       return TWLRestoreKey(p.c_str(), key.c_str(), 0);
     },
     [](const std::string& a, const std::string& b) {
       EXPECT_EQ(CheckTWLVolumePassword(a.c_str(), "pwA"), 0);
       EXPECT_EQ(CheckTWLVolumePassword(b.c_str(), "pwB"), 0);
     }},
};

TEST_F(CallerPathsTable, ProcAndDevFdNameTheCallersDescriptor) {
  // The driver holds its container open for as long as this link lives.
  DriverLink held;
  ASSERT_TRUE(OpenDriverDevice(held));
  ASSERT_TRUE(DriverFileIdentity(standIns_.c_str(), held).has_value());
  const int number = DescriptorHolding(standIn_.pid(), standIns_);
  ASSERT_GE(number, 0);
  const std::string key = Out("kept.key");
  for (const char* folder : {"/proc/self/fd/", "/dev/fd/"}) {
    for (const NamedRequest& request : kRequests) {
      SCOPED_TRACE(std::string(folder) + " " + request.name);
      MakeNotedContainer(mine_, "pwA", "A");
      ASSERT_EQ(TWLBackupKey(mine_.c_str(), key.c_str()), 0);
      const std::string before = Whole(standIns_);
      {
        DescriptorAt at(number, mine_);
        ASSERT_TRUE(at.held());
        EXPECT_EQ(request.run(*this, folder + std::to_string(number)), 0);
      }
      request.reached(mine_, standIns_);
      EXPECT_EQ(Whole(standIns_), before);
      for (const char* made : {"a.key", "direct.key", "glued.jpg", "direct.jpg"}) {
        std::filesystem::remove(Out(made));
      }
    }
  }
}

// A descriptor of a folder that was removed since: the text of its link reads
// "<folder> (deleted)", which names a folder anyone may make; the kernel's answer is that
// nothing can be made there.
TEST_F(CallerPaths, ARemovedFoldersDescriptorLeadsNowhere) {
  RaceUser user;
  const std::string gone = env_.Path("gone");
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  const int folder = open(gone.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  const std::string planted = gone + " (deleted)";
  ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
  if (user.usable()) {
    ASSERT_EQ(chown(planted.c_str(), user.uid(), user.gid()), 0);
  }
  for (const char* fds : {"/proc/self/fd/", "/dev/fd/"}) {
    const std::string out = fds + std::to_string(folder) + "/b.bin";
    EXPECT_NE(TWLBackupKey(mine_.c_str(), out.c_str()), 0) << out;
  }
  EXPECT_TRUE(std::filesystem::is_empty(planted));
  close(folder);
}

// ------------------------------------------------------------ the commit of an output

// What the swapper puts at the temporary name once it has moved the engine's file away.
enum class Plant { kLink, kFifo, kOpenFile };

// A second user (or this one without root) watching a folder of theirs: the first
// temporary output file made there is moved away as soon as it is closed for writing or
// written, and something else is put at its name.
class TemporarySwapper {
 public:
  TemporarySwapper(const std::string& folder, Plant plant, const RaceUser& user) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    // Everything the child needs is made before the fork: it allocates nothing.
    const std::string taken = folder + "/taken";
    const std::string elsewhere = folder + "/elsewhere";
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      if (user.usable() && (setresgid(user.gid(), user.gid(), user.gid()) != 0 ||
                            setresuid(user.uid(), user.uid(), user.uid()) != 0)) {
        _exit(3);
      }
      const int watch = inotify_init1(IN_CLOEXEC);
      if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MODIFY) < 0)
        _exit(4);
      (void)!write(ready[1], "r", 1);
      alignas(inotify_event) char events[4096];
      char name[4096 + 256];
      for (int round = 0; round < 100000; ++round) {
        const ssize_t n = read(watch, events, sizeof events);
        if (n <= 0) _exit(5);
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(events + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          if (event->len == 0 || strstr(event->name, ".new-") == nullptr) continue;
          snprintf(name, sizeof name, "%s/%s", folder.c_str(), event->name);
          if (rename(name, taken.c_str()) != 0) continue;
          switch (plant) {
            case Plant::kLink:
              (void)!symlink(elsewhere.c_str(), name);
              break;
            case Plant::kFifo:
              (void)!mkfifo(name, 0644);
              break;
            case Plant::kOpenFile: {
              const int planted = open(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
              if (planted >= 0) close(planted);
              break;
            }
          }
          _exit(0);
        }
      }
      _exit(6);
    }
    close(ready[1]);
    char answer = 0;
    ready_ = pid_ > 0 && read(ready[0], &answer, 1) == 1;
    close(ready[0]);
  }
  ~TemporarySwapper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

struct MadeOutput {
  const char* name;
  std::function<int32_t(CallerPaths&, const std::string& out)> make;
};

constexpr const char* kPartition = "\\Device\\Harddisk7\\Partition1";

class OutputCommit : public CallerPaths {
 public:
  void SetUp() override {
    CallerPaths::SetUp();
    if (HasFatalFailure()) return;
    testing::WriteAt(front(), 0, testing::RandomBytes(5000, 5));
    std::filesystem::copy_file(mine_, disk_);
    std::ofstream(env_.devicesPath(), std::ios::app)
        << "device\t" << kPartition << "\t" << disk_ << "\n";
    uint64_t sizeKB = testing::kNotedContainerKB;
    const int32_t sparse = 1;
    ASSERT_EQ(CreateNewVolumeQuick(expandable_.c_str(), "pw", &sizeKB, nullptr,
                                   TWL_CIPHER_AES256_XTS, &sparse, 0, 0, 0, 0, 0, 0),
              0);
  }
  std::string front() const { return env_.Path("front.jpg"); }
  std::string sourceContainer() const { return mine_; }
  std::string expandable() const { return expandable_; }

 private:
  std::string disk_ = env_.Path("disk.img");
  std::string expandable_ = env_.Path("sparse.twly");
};

const MadeOutput kOutputs[] = {
    {"header backup", [](CallerPaths& f, const std::string& out) {
       return TWLBackupKey(static_cast<OutputCommit&>(f).sourceContainer().c_str(), out.c_str());
     }},
    {"glued file", [](CallerPaths& f, const std::string& out) {
       auto& o = static_cast<OutputCommit&>(f);
       return TWLGlueFiles(o.front().c_str(), o.sourceContainer().c_str(), out.c_str(), nullptr, 0,
                           0, 0, 0, 0, 0);
     }},
    {"partition image", [](CallerPaths&, const std::string& out) {
       return TWLPartitionToFile(kPartition, out.c_str(), nullptr, 0, 0, 0, 0, 0, 0);
     }},
    {"expandable copy", [](CallerPaths& f, const std::string& out) {
       auto& o = static_cast<OutputCommit&>(f);
       return TWLCopyExpandableVespVolume(o.expandable().c_str(), out.c_str(), nullptr, 0, 0, 0, 0,
                                          0, 0);
     }},
};

TEST_F(OutputCommit, ASwappedTemporaryNameFailsTheCall) {
  RaceUser user;
  const std::string theirs = env_.Path("theirs");
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  if (user.usable()) {
    ASSERT_EQ(chown(theirs.c_str(), user.uid(), user.gid()), 0);
  }
  ASSERT_EQ(chmod(env_.root().c_str(), 0755), 0);
  for (const MadeOutput& output : kOutputs) {
    for (Plant plant : {Plant::kLink, Plant::kFifo, Plant::kOpenFile}) {
      SCOPED_TRACE(std::string(output.name) + " plant " + std::to_string(int(plant)));
      const std::string out = theirs + "/out.bin";
      // The swapper wins the race nearly always; a call it came too late for must then
      // have put its own complete file at the name.
      bool swapped = false;
      for (int attempt = 0; attempt < 20 && !swapped; ++attempt) {
        int32_t status = 0;
        {
          TemporarySwapper swapper(theirs, plant, user);
          ASSERT_TRUE(swapper.ready());
          status = output.make(*this, out);
        }
        struct stat at {};
        if (status == 0) {
          ASSERT_EQ(lstat(out.c_str(), &at), 0);
          EXPECT_TRUE(S_ISREG(at.st_mode));
          EXPECT_EQ(at.st_uid, geteuid());
          EXPECT_EQ(at.st_mode & 0777, 0600u);
        } else {
          swapped = true;
          // Nothing that was written is at the name (only what the swapper planted, when
          // it swapped between the engine's look and its rename), and the file that was
          // written, wherever the swapper put it, holds none of it.
          struct stat taken {};
          const bool moved = lstat((theirs + "/taken").c_str(), &taken) == 0;
          if (moved) {
            EXPECT_EQ(taken.st_size, 0);
          }
          if (lstat(out.c_str(), &at) == 0) {
            EXPECT_FALSE(S_ISREG(at.st_mode) && at.st_size > 0);
            if (moved) {
              EXPECT_NE(at.st_ino, taken.st_ino);
            }
          }
        }
        std::filesystem::remove_all(theirs);
        ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
        if (user.usable()) {
          ASSERT_EQ(chown(theirs.c_str(), user.uid(), user.gid()), 0);
        }
      }
      EXPECT_TRUE(swapped);
    }
  }
}

}  // namespace
}  // namespace vesp::driver
