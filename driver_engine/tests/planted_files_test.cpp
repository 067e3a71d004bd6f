// What a second local user plants or swaps around root's file operations. Outputs in a
// shared sticky folder where the user left a file of theirs, a link, a FIFO or a hard link
// are refused, the planted thing stays as it was and the user can read nothing of the
// container; a source the user swaps for a link to a root-only file after any close is
// never read in place of the one checked: neither the glue's back file, the expandable
// copy's source nor the backup a header is restored from.
//
// Needs root (to make the user and to act as it); skipped otherwise.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/testing/file_ops_fixtures.h"
#include "driver_engine/testing/race_user.h"
#include "driver_engine/testing/test_environment.h"

namespace vesp::driver {
namespace {

using testing::HoldsOpen;
using testing::LstatOf;
using testing::RaceUser;
using testing::ReadAt;
using testing::StandIn;
using testing::Swapper;
using testing::TempEnvironment;
using testing::Whole;
using testing::WriteAt;

const auto* const kProcess = ::testing::AddGlobalTestEnvironment(new testing::EngineProcess);

constexpr const char* kPartition = "\\Device\\Harddisk7\\Partition1";
constexpr uint64_t kContainerKB = 2048;
constexpr size_t kSecretRun = 65536;

std::string RandomBytes(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// Members are public: the operations' tables reach them from outside.
class PlantedFiles : public ::testing::Test {
 public:
  void SetUp() override {
    if (!user_.usable()) GTEST_SKIP() << "needs root, useradd and setpriv";
    ASSERT_TRUE(standIn_.running());
    ASSERT_EQ(chmod(env_.root().c_str(), 0755), 0);
    // A folder everybody may add to, as /tmp is; one of the user's; one of root's alone.
    ASSERT_EQ(mkdir(shared_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(theirs_.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs_.c_str(), user_.uid(), user_.gid()), 0);
    ASSERT_EQ(mkdir(private_.c_str(), 0700), 0);

    MakeContainer(container_, false);
    WriteAt(front_, 0, RandomBytes(5000, 5));
    ASSERT_EQ(chmod(front_.c_str(), 0600), 0);
    // The partition holds a container as well.
    std::filesystem::copy_file(container_, disk_);
    std::ofstream(env_.devicesPath(), std::ios::app)
        << "device\t" << kPartition << "\t" << disk_ << "\n";
    // Root's secret: a file only root may read, as long as the containers and sparse as an
    // expandable one, so that every operation would take it for its source.
    const size_t size = static_cast<size_t>(std::filesystem::file_size(container_));
    secret_.assign(size, '\0');
    for (size_t at : {size_t{0}, size / 2})
      secret_.replace(at, kSecretRun, RandomBytes(kSecretRun, 99));
    for (size_t at : {size_t{0}, size / 2})
      WriteAt(secretPath_, at, secret_.substr(at, kSecretRun));
    ASSERT_EQ(truncate(secretPath_.c_str(), static_cast<off_t>(size)), 0);
    ASSERT_EQ(chmod(secretPath_.c_str(), 0600), 0);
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

  // True when some stretch of root's secret is in the bytes.
  bool HoldsSecret(const std::string& bytes) const {
    for (size_t at :
         {size_t{0}, size_t{1024}, size_t{4096}, secret_.size() / 2, secret_.size() / 2 + 4096}) {
      if (bytes.find(secret_.substr(at, 64)) != std::string::npos) return true;
    }
    return false;
  }

  RaceUser user_;
  TempEnvironment env_;
  StandIn standIn_{env_};
  std::string shared_ = env_.Path("shared");
  std::string theirs_ = env_.Path("theirs");
  std::string private_ = env_.Path("private");
  std::string container_ = env_.Path("private/c.twly");
  std::string front_ = env_.Path("private/front.jpg");
  std::string disk_ = env_.Path("private/disk.img");
  std::string secretPath_ = env_.Path("private/secret.bin");
  std::string secret_;
};

// ---------------------------------------------------------------- planted outputs

struct Output {
  const char* name;
  int32_t refused;  // the answer for a target that cannot be written
  std::function<int32_t(PlantedFiles&, const std::string& target)> run;
};

enum class Plant { kTheirFile, kLink, kFifo, kHardLink, kOwnSharedFile, kOwnPrivateFile };

struct PlantCase {
  const char* name;
  Plant plant;
};

TEST_F(PlantedFiles, OutputsPlantedByAnotherUserAreRefusedAndLeftAsTheyWere) {
  std::string expandable = env_.Path("private/sparse.twly");
  MakeContainer(expandable, true);
  const Output outputs[] = {
      {"TWLBackupKey", 6054,
       [](PlantedFiles& f, const std::string& target) {
         return TWLBackupKey(f.container_.c_str(), target.c_str());
       }},
      {"TWLGlueFiles", 6002,
       [](PlantedFiles& f, const std::string& target) {
         return TWLGlueFiles(f.front_.c_str(), f.container_.c_str(), target.c_str(), nullptr, 0, 0,
                             0, 0, 0, 0);
       }},
      {"TWLPartitionToFile", 6020,
       [](PlantedFiles&, const std::string& target) {
         return TWLPartitionToFile(kPartition, target.c_str(), nullptr, 0, 0, 0, 0, 0, 0);
       }},
      {"TWLCopyExpandableVespVolume", TWL_STATUS_REQUEST_FAILED,
       [&expandable](PlantedFiles&, const std::string& target) {
         return TWLCopyExpandableVespVolume(expandable.c_str(), target.c_str(), nullptr, 0, 0, 0, 0,
                                            0, 0);
       }},
  };
  const PlantCase plants[] = {
      {"a file of the user's", Plant::kTheirFile},
      {"a link to a file of the user's", Plant::kLink},
      {"a FIFO the user reads", Plant::kFifo},
      {"a hard link to a file of root's", Plant::kHardLink},
      {"root's own file that others may write", Plant::kOwnSharedFile},
      {"root's own private file", Plant::kOwnPrivateFile},
  };
  const std::string planted = "planted by the user\n";
  int n = 0;
  for (const Output& output : outputs) {
    for (const PlantCase& plant : plants) {
      SCOPED_TRACE(std::string(output.name) + " onto " + plant.name);
      const std::string target = shared_ + "/out" + std::to_string(++n);
      const std::string bait = theirs_ + "/bait" + std::to_string(n);
      const std::string keep = private_ + "/keep" + std::to_string(n);
      int reader = -1;
      switch (plant.plant) {
        case Plant::kTheirFile:
        case Plant::kOwnSharedFile:
        case Plant::kOwnPrivateFile:
          WriteAt(target, 0, planted);
          ASSERT_EQ(chmod(target.c_str(), plant.plant == Plant::kOwnPrivateFile ? 0600 : 0666), 0);
          if (plant.plant == Plant::kTheirFile) GiveToUser(target);
          break;
        case Plant::kLink:
          WriteAt(bait, 0, planted);
          ASSERT_EQ(chmod(bait.c_str(), 0666), 0);
          GiveToUser(bait);
          ASSERT_EQ(symlink(bait.c_str(), target.c_str()), 0);
          GiveToUser(target);
          break;
        case Plant::kFifo:
          ASSERT_EQ(mkfifo(target.c_str(), 0666), 0);
          ASSERT_EQ(chmod(target.c_str(), 0666), 0);
          GiveToUser(target);
          reader = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          ASSERT_GE(reader, 0);
          break;
        case Plant::kHardLink:
          WriteAt(keep, 0, planted);
          ASSERT_EQ(chmod(keep.c_str(), 0600), 0);
          ASSERT_EQ(link(keep.c_str(), target.c_str()), 0);
          break;
      }
      const struct stat before = LstatOf(target);

      const int32_t status = output.run(*this, target);

      const struct stat after = LstatOf(target);
      if (plant.plant == Plant::kOwnPrivateFile) {
        // The caller's own file that nobody else can reach is the caller's to replace.
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(Whole(target) == planted);
        EXPECT_EQ(after.st_uid, 0u);
        EXPECT_EQ(after.st_mode & 077, 0u);
        continue;
      }
      EXPECT_EQ(status, output.refused);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_nlink, before.st_nlink);
      switch (plant.plant) {
        case Plant::kTheirFile:
        case Plant::kOwnSharedFile:
          EXPECT_TRUE(Whole(target) == planted);
          break;
        case Plant::kLink:
          EXPECT_TRUE(Whole(bait) == planted);
          EXPECT_EQ(LstatOf(bait).st_size, static_cast<off_t>(planted.size()));
          break;
        case Plant::kFifo: {
          char byte = 0;
          const ssize_t got = read(reader, &byte, 1);
          EXPECT_TRUE(got == 0 || (got < 0 && errno == EAGAIN)) << "bytes came through the FIFO";
          close(reader);
          break;
        }
        case Plant::kHardLink:
          EXPECT_TRUE(Whole(keep) == planted);
          break;
        case Plant::kOwnPrivateFile:
          break;
      }
    }
  }
}

// A new output is made in the shared folder for the caller alone.
TEST_F(PlantedFiles, ABackupMadeAtAFreeNameIsTheCallersAlone) {
  const std::string target = shared_ + "/c.key";
  ASSERT_EQ(TWLBackupKey(container_.c_str(), target.c_str()), 0);
  const struct stat info = LstatOf(target);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_TRUE(Whole(target) == ReadAt(container_, 0, 5632));
}

// ---------------------------------------------------------------- swapped sources

// Holds every open of one file (fanotify permission events; root only) and, at the n-th,
// runs a step before that open goes on. A swap can so be put at an exact point of an
// operation (between its check and its read), where a watcher of close events would have
// to win a race against the operation's next few instructions.
class OpenGate {
 public:
  OpenGate(const std::string& file, int nth, std::function<void()> step)
      : nth_(nth), step_(std::move(step)) {
    fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    if (fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~OpenGate() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  bool usable() const { return fd_ >= 0; }
  bool fired() const { return fired_; }

 private:
  void Loop() {
    alignas(fanotify_event_metadata) char buffer[4096];
    // Ends when the gate goes; every event is answered, so no open is held for good.
    while (!stop_) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, 20) <= 0) continue;
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = got; left > 0 && FAN_EVENT_OK(event, left);
           event = FAN_EVENT_NEXT(event, left)) {
        if ((event->mask & FAN_OPEN_PERM) != 0 && ++opens_ == nth_) {
          step_();
          fired_ = true;
        }
        fanotify_response response{event->fd, FAN_ALLOW};
        (void)!write(fd_, &response, sizeof response);
        if (event->fd >= 0) close(event->fd);
      }
    }
  }

  int fd_ = -1;
  int nth_;
  int opens_ = 0;
  std::function<void()> step_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// The operation on the user's source (re-made before every run); the bytes it produced.
struct SourceRace {
  std::function<void(PlantedFiles&, const std::string& source)> fresh;
  std::function<int32_t(PlantedFiles&, const std::string& source)> run;
  std::function<std::string(PlantedFiles&)> produced;
  // How many times the operation opens its source: the gated swap lands at each of them.
  int opens = 2;
};

class SwappedSources : public PlantedFiles {
 protected:
  // After the n-th close of the source, for every n the operation makes and once before it
  // starts, the user puts a link to root's secret in the source's place. Nothing of the
  // secret ever reaches what the operation produces, and the secret stays as it was.
  void Race(const SourceRace& race) {
    constexpr int kMostCloses = 5;
    const std::string source = theirs_ + "/source";
    int swaps = 0;
    for (int closes = 0; closes <= kMostCloses; ++closes) {
      SCOPED_TRACE("link after close " + std::to_string(closes));
      std::filesystem::remove(source);
      race.fresh(*this, source);
      ASSERT_EQ(chmod(source.c_str(), 0644), 0);
      GiveToUser(source);
      Swapper swapper(user_, source, secretPath_, closes);
      ASSERT_EQ(swapper.NextLine(5000), "ready");
      if (closes == 0) {
        ASSERT_EQ(swapper.NextLine(5000), "swapped");
      }
      struct stat original {};
      ASSERT_EQ(stat(source.c_str(), &original), 0);
      const int32_t status = race.run(*this, source);
      // The stand-in may close the source only after it has answered: the swapper is asked
      // once nothing holds it any more, and counts every close made until then.
      EXPECT_TRUE(testing::WaitUntil(
          [&] { return !HoldsOpen(getpid(), original) && !HoldsOpen(standIn_.pid(), original); }));
      const bool swapped = closes == 0 || swapper.SwappedByNow();
      if (swapped) ++swaps;
      EXPECT_FALSE(HoldsSecret(race.produced(*this)))
          << "root's secret was read; answered " << status;
      EXPECT_TRUE(Whole(secretPath_) == secret_);
      if (!swapped) {
        EXPECT_EQ(status, 0) << "nothing raced this one";
      }
    }
    EXPECT_GE(swaps, 2) << "the link came in after a close at least once";
  }

  // The same, with the user's swap made while the operation's n-th open of the source is
  // held, for every open it makes: the swap then lands right after the check, or right
  // before it, and never lets the secret in.
  void Gated(const SourceRace& race) {
    constexpr int kMostOpens = 4;
    const std::string source = theirs_ + "/source";
    int fired = 0;
    for (int opens = 1; opens <= kMostOpens; ++opens) {
      SCOPED_TRACE("link at open " + std::to_string(opens));
      std::filesystem::remove(source);
      race.fresh(*this, source);
      ASSERT_EQ(chmod(source.c_str(), 0644), 0);
      GiveToUser(source);
      bool swapped = false;
      OpenGate gate(source, opens, [&] {
        Swapper swapper(user_, source, secretPath_, 0);
        swapped = swapper.NextLine(5000) == "ready" && swapper.NextLine(5000) == "swapped";
      });
      if (!gate.usable()) GTEST_SKIP() << "no fanotify permission events here";
      const int32_t status = race.run(*this, source);
      if (gate.fired()) {
        ++fired;
        EXPECT_TRUE(swapped) << "the user's swap did not happen";
      }
      EXPECT_FALSE(HoldsSecret(race.produced(*this)))
          << "root's secret was read; answered " << status;
      EXPECT_TRUE(Whole(secretPath_) == secret_);
    }
    EXPECT_GE(fired, race.opens) << "the operation opened its source fewer times than it does";
  }

  std::string output_ = env_.Path("private/out.bin");
};

TEST_F(SwappedSources, GlueReadsTheBackFileItChecked) {
  const SourceRace race{[](PlantedFiles& f, const std::string& source) {
                          std::filesystem::copy_file(f.container_, source);
                        },
                        [this](PlantedFiles& f, const std::string& source) {
                          std::filesystem::remove(output_);
                          return TWLGlueFiles(f.front_.c_str(), source.c_str(), output_.c_str(),
                                              nullptr, 0, 0, 0, 0, 0, 0);
                        },
                        [this](PlantedFiles&) { return Whole(output_); }};
  Race(race);
  Gated(race);
}

TEST_F(SwappedSources, TheExpandableCopyReadsTheSourceItChecked) {
  const SourceRace race{
      [](PlantedFiles& f, const std::string& source) { f.MakeContainer(source, true); },
      [this](PlantedFiles&, const std::string& source) {
        std::filesystem::remove(output_);
        return TWLCopyExpandableVespVolume(source.c_str(), output_.c_str(), nullptr, 0, 0, 0, 0, 0,
                                           0);
      },
      [this](PlantedFiles&) { return Whole(output_); }};
  Race(race);
  Gated(race);
}

TEST_F(SwappedSources, ARestoreReadsTheBackupItChecked) {
  const std::string restored = env_.Path("private/restored.twly");
  const SourceRace race{[](PlantedFiles& f, const std::string& source) {
                          WriteAt(source, 0, ReadAt(f.container_, 0, 5632));
                        },
                        [&restored](PlantedFiles& f, const std::string& source) {
                          std::filesystem::remove(restored);
                          std::filesystem::copy_file(f.container_, restored);
                          return TWLRestoreKey(restored.c_str(), source.c_str(), 0);
                        },
                        [&restored](PlantedFiles&) { return Whole(restored); },
                        // The backup is opened once and checked and read through that open.
                        1};
  Race(race);
  Gated(race);
}

}  // namespace
}  // namespace vesp::driver
