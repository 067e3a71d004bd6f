// Containers moved between files and partitions against the real stand-in: partitions are
// image files named through the device map (and a loop device when this machine has
// them), copies byte for byte both ways, progress and cancel, a partition in use (147)
// with its alias gone afterwards, every refusal, and failed reads, writes and syncs.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "driver_engine/images/partition_copy.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/testing/file_ops_fixtures.h"
#include "driver_engine/testing/raw_engine_client.h"
#include "driver_engine/testing/test_environment.h"

namespace vesp::driver {
namespace {

using testing::FaultyTransfer;
using testing::FileBytes;
using testing::ProgressLog;
using testing::StandIn;
using testing::StatOf;
using testing::TempEnvironment;
using testing::WriteAt;

// AddGlobalTestEnvironment takes ownership and runs the environment's SetUp before the first test
// and its TearDown after the last. The pointer is kept only so that the call happens during static
// initialization.
const auto* const kProcess = ::testing::AddGlobalTestEnvironment(new testing::EngineProcess);

// Both names are mapped by MapPartition in the tests that use them; Harddisk9 is never mapped.
constexpr const char* kPartition = "\\Device\\Harddisk5\\Partition1";
constexpr const char* kSmallPartition = "\\Device\\Harddisk5\\Partition2";

// A fixed seed gives the same bytes on every run.
std::string RandomBytes(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

class PartitionImages : public ::testing::Test {
 protected:
  TempEnvironment env;
  // Declared after env, so members are built in order and standIn receives an environment that
  // already exists.
  StandIn standIn{env};

  int mapped_ = 0;

  // ProgressLog is reached statically, so each test starts it afresh.
  void SetUp() override { ProgressLog::Reset(); }

  // Only the first 4096 bytes are random; truncate extends the file with zeros to the requested
  // size. The appended tab-separated line maps the name to this file, and mapped_ gives each image
  // its own name, disk1.img, disk2.img and so on.
  std::string MapPartition(const char* name, uint64_t bytes) {
    const std::string host = env.Path("disk" + std::to_string(++mapped_) + ".img");
    WriteAt(host, 0, RandomBytes(4096, 1));
    EXPECT_EQ(truncate(host.c_str(), static_cast<off_t>(bytes)), 0);
    std::ofstream(env.devicesPath(), std::ios::app) << "device\t" << name << "\t" << host << "\n";
    return host;
  }
  // sizeKB 1024 makes a 1 MiB container and 2048 a 2 MiB one; no progress callback is given.
  std::string MakeContainer(const std::string& name, uint64_t sizeKB) {
    const std::string path = env.Path(name);
    EXPECT_EQ(CreateNewVolumeQuickDetached(path.c_str(), "pw", &sizeKB, nullptr,
                                           TWL_CIPHER_AES256_XTS, 0, 0, 0, 0, 0, 0),
              0);
    return path;
  }
  // Any occurrence of the word alias in the device map counts, so the tests can check that every
  // job removed the alias it defined.
  bool AliasLeft() {
    std::ifstream map(env.devicesPath());
    std::stringstream text;
    text << map.rdbuf();
    return text.str().find("alias") != std::string::npos;
  }
  // Builds the job directly rather than through the export, so that a FaultyTransfer can replace
  // the direct transfer.
  int32_t ToPartition(const std::string& file, const char* partition,
                      FileTransfer& io = FileTransfer::Direct()) {
    ProgressSink progress{&ProgressLog::Callback, {7, 7, 7, 7, 7, 9}};
    PartitionCopyJob job(progress, io);
    return job.CopyFileToPartition(file.c_str(), partition);
  }
  int32_t ToFile(const char* partition, const std::string& file,
                 FileTransfer& io = FileTransfer::Direct()) {
    ProgressSink progress{&ProgressLog::Callback, {7, 7, 7, 7, 7, 9}};
    PartitionCopyJob job(progress, io);
    return job.CopyPartitionToFile(partition, file.c_str());
  }
};

TEST_F(PartitionImages, ContainerGoesOntoThePartitionAndBack) {
  ASSERT_TRUE(standIn.running());
  testing::RawEngine raw;
  ASSERT_TRUE(raw.loaded());
  // The 2 MiB partition and the 2048 KB container are the same size, so the copy fills the
  // partition exactly and the image compares equal to the container.
  const std::string image = MapPartition(kPartition, 2 << 20);
  const std::string container = MakeContainer("c.twl", 2048);
  ASSERT_TRUE(raw.PutFile(container, "NOTE.TXT", "on the partition"));

  ASSERT_EQ(
      TWLFileToPartition(container.c_str(), kPartition, &ProgressLog::Callback, 1, 2, 3, 4, 5, 6),
      0);
  EXPECT_EQ(FileBytes(image), FileBytes(container));
  EXPECT_FALSE(AliasLeft());
  // 2 MB = 32 chunks announced, 32 full reads and the one that finds the end.
  const ProgressLog& log = ProgressLog::Current();
  ASSERT_FALSE(log.calls.empty());
  EXPECT_EQ(log.calls.front().kind, TWL_PROGRESS_START);
  EXPECT_EQ(log.calls.front().value, 32);
  const auto percents = log.Values(TWL_PROGRESS_PERCENT);
  ASSERT_EQ(percents.size(), 33u);
  EXPECT_EQ(percents.front(), 4);
  EXPECT_EQ(percents.back(), 100);
  // The sixth pass value given to the export comes back on the last call.
  EXPECT_EQ(log.calls.back().pass[5], 6u);

  const std::string copy = env.Path("back.twl");
  // The 5 MiB target is longer than the 2 MiB copy; equality afterwards shows that none of its old
  // tail survives.
  WriteAt(copy, 0, std::string(5 << 20, 'o'));  // an older, longer file is replaced
  ASSERT_EQ(TWLPartitionToFile(kPartition, copy.c_str(), nullptr, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(FileBytes(copy), FileBytes(image));
  int32_t error = -1;
  // The copy still opens as a container and holds the file written into it before.
  EXPECT_EQ(raw.GetFile(copy, "NOTE.TXT", error), "on the partition");
  EXPECT_FALSE(AliasLeft());
}

TEST_F(PartitionImages, AFileOnlyFitsAPartitionAsLargeAsItIs) {
  MapPartition(kPartition, 1 << 20);
  const std::string image = MapPartition(kSmallPartition, 512 << 10);
  const std::string imageBytes = FileBytes(image);
  const std::string container = MakeContainer("c.twl", 1024);
  // 1024 KB does not fit the 512 KiB partition, so the answer is 6030. The image is unchanged
  // because the size check comes before the partition is opened.
  EXPECT_EQ(ToPartition(container, kSmallPartition), 6030);
  EXPECT_EQ(FileBytes(image), imageBytes);
  EXPECT_EQ(ToPartition(container, kPartition), 0);
  const std::string empty = env.Path("empty");
  WriteAt(empty, 0, "");
  // An empty file measures 0 and gives 51; a missing one gives 6 before any size is read.
  EXPECT_EQ(ToPartition(empty, kPartition), 51);
  EXPECT_EQ(ToPartition(env.Path("missing"), kPartition), 6);
  EXPECT_FALSE(AliasLeft());
}

TEST_F(PartitionImages, NamesMustBeWhatTheyStandFor) {
  MapPartition(kPartition, 1 << 20);
  const std::string container = MakeContainer("c.twl", 1024);
  // Swapped: a file where the partition belongs, a partition where the file belongs.
  EXPECT_EQ(TWLFileToPartition(kPartition, container.c_str(), nullptr, 0, 0, 0, 0, 0, 0), 6023);
  EXPECT_EQ(TWLPartitionToFile(container.c_str(), kPartition, nullptr, 0, 0, 0, 0, 0, 0), 6023);
  // Both names are device names: the partition passes SetUp but the file does not, so 93.
  EXPECT_EQ(TWLFileToPartition(kSmallPartition, kPartition, nullptr, 0, 0, 0, 0, 0, 0), 93);
  // A device name that the map does not hold passes SetUp and then fails the presence check: 6023.
  EXPECT_EQ(ToPartition(container, "\\Device\\Harddisk9\\Partition9"), 6023);
  EXPECT_EQ(ToFile("\\Device\\Harddisk9\\Partition9", env.Path("x")), 6023);
  EXPECT_EQ(TWLFileToPartition(nullptr, kPartition, nullptr, 0, 0, 0, 0, 0, 0), 90);
  EXPECT_EQ(TWLPartitionToFile(kPartition, nullptr, nullptr, 0, 0, 0, 0, 0, 0), 90);
}

TEST_F(PartitionImages, APartitionInUseIsLeftAlone) {
  const std::string image = MapPartition(kPartition, 1 << 20);
  const std::string imageBytes = FileBytes(image);
  const std::string container = MakeContainer("c.twl", 1024);
  {
    // While the lock is held, the partition opens as busy in both directions, and the alias is
    // still removed afterwards.
    testing::HeldLock hold(image);
    EXPECT_EQ(ToPartition(container, kPartition), 147);
    EXPECT_EQ(ToFile(kPartition, env.Path("x")), 147);
  }
  EXPECT_FALSE(AliasLeft());
  EXPECT_EQ(FileBytes(image), imageBytes);

  // The file is the partition's own image, under its name or another: never emptied.
  const std::string symLink = env.Path("image-link");
  ASSERT_EQ(symlink(image.c_str(), symLink.c_str()), 0);
  const std::string hardLink = env.Path("image-hard");
  ASSERT_EQ(link(image.c_str(), hardLink.c_str()), 0);
  // The image itself, a symbolic link and a hard link to it, and a directory are each refused as
  // an output with 6020, and the image keeps its bytes.
  for (const std::string& file : {image, symLink, hardLink, env.root()}) {
    EXPECT_EQ(ToFile(kPartition, file), 6020) << file;
  }
  EXPECT_EQ(FileBytes(image), imageBytes);
  EXPECT_FALSE(AliasLeft());
}

TEST_F(PartitionImages, CancelAndFailedTransfersAreReported) {
  MapPartition(kPartition, 1 << 20);
  const std::string container = MakeContainer("c.twl", 1024);
  // With the log reset to 2, both copies end cancelled with 100.
  ProgressLog::Reset(2);
  EXPECT_EQ(ToPartition(container, kPartition), 100);
  ProgressLog::Reset(2);
  // An image takes its name only once it is complete.
  EXPECT_EQ(ToFile(kPartition, env.Path("x")), 100);
  EXPECT_FALSE(testing::PathExists(env.Path("x")));
  ProgressLog::Reset();
  struct Case {
    int read, write, sync;
  };
  // Each case sets failRead, failWrite and failSync. Every case must end in status 1 in both
  // directions, and a failed copy to a file leaves no file behind.
  for (const Case c :
       {Case{1, 0, 0}, Case{9, 0, 0}, Case{0, 1, 0}, Case{0, 12, 0}, Case{0, 0, 1}}) {
    FaultyTransfer toPartition;
    toPartition.failRead = c.read;
    toPartition.failWrite = c.write;
    toPartition.failSync = c.sync;
    EXPECT_EQ(ToPartition(container, kPartition, toPartition), 1)
        << c.read << " " << c.write << " " << c.sync;
    FaultyTransfer toFile = toPartition;
    // The reads, writes and syncs counts are zeroed on the copy, so the second job starts from
    // fresh counts.
    toFile.reads = toFile.writes = toFile.syncs = 0;
    EXPECT_EQ(ToFile(kPartition, env.Path("y"), toFile), 1)
        << c.read << " " << c.write << " " << c.sync;
    EXPECT_FALSE(testing::PathExists(env.Path("y")));
  }
  EXPECT_FALSE(AliasLeft());
}

// This test has no fixture, so opening the driver fails and both exports answer the link's status,
// 17. The output file is never created because the driver is checked before it.
TEST(PartitionImagesDriver, NeedsTheDriver) {
  TempEnvironment env;
  WriteAt(env.Path("c.twl"), 0, std::string(4096, 'c'));
  EXPECT_EQ(TWLFileToPartition(env.Path("c.twl").c_str(), kPartition, nullptr, 0, 0, 0, 0, 0, 0),
            17);
  EXPECT_EQ(TWLPartitionToFile(kPartition, env.Path("d").c_str(), nullptr, 0, 0, 0, 0, 0, 0), 17);
  EXPECT_FALSE(testing::PathExists(env.Path("d")));
}

// A loop device over an image: a block device named through the device map. Needs root
// and a working losetup; skipped otherwise.
class LoopDevice {
 public:
  // Runs only as root. losetup -f --show attaches the image to a free loop device and prints its
  // path. Anything that does not start with /dev/loop is discarded, leaving device_ empty, and the
  // test then skips.
  explicit LoopDevice(const std::string& image) {
    if (geteuid() != 0) return;
    const std::string command = "losetup -f --show '" + image + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return;
    char line[128] = {};
    if (fgets(line, sizeof line, pipe) != nullptr) device_ = line;
    pclose(pipe);
    while (!device_.empty() && device_.back() == '\n') device_.pop_back();
    if (device_.rfind("/dev/loop", 0) != 0) device_.clear();
  }
  // Detaches only a device this object attached; a failed detach marks the test failed.
  ~LoopDevice() {
    if (!device_.empty()) {
      const std::string command = "losetup -d '" + device_ + "'";
      if (system(command.c_str()) != 0) ADD_FAILURE() << "losetup -d " << device_;
    }
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

TEST_F(PartitionImages, ALoopDeviceHeldByAnotherGives147) {
  const std::string image = env.Path("loop.img");
  WriteAt(image, 0, "");
  // A 1 MiB image of zeros, the same size as the 1024 KB container.
  ASSERT_EQ(truncate(image.c_str(), 1 << 20), 0);
  LoopDevice loop(image);
  if (loop.device().empty()) GTEST_SKIP() << "no loop device here (needs root and losetup)";
  std::ofstream(env.devicesPath(), std::ios::app)
      << "device\t" << kPartition << "\t" << loop.device() << "\n";
  const std::string container = MakeContainer("c.twl", 1024);
  ASSERT_EQ(ToPartition(container, kPartition), 0);
  const std::string copy = env.Path("copy.twl");
  ASSERT_EQ(ToFile(kPartition, copy), 0);
  // Equal because the container fills the 1 MiB device exactly.
  EXPECT_EQ(FileBytes(copy), FileBytes(container));
  {
    // An exclusive opener (as a mount is) keeps the device.
    const int holder = open(loop.device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // The O_EXCL open claims the block device exclusively, so both directions answer busy with
    // 147.
    EXPECT_EQ(ToPartition(container, kPartition), 147);
    EXPECT_EQ(ToFile(kPartition, copy), 147);
    close(holder);
  }
  EXPECT_FALSE(AliasLeft());
}

}  // namespace
}  // namespace vesp::driver
