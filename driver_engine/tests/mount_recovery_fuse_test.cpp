// What the mount makes of a volume after a crash and at the limits of its folders, through
// the real stand-in and FUSE, judged by fsck.fat afterwards: the free count after kill -9,
// a folder at its last entry, a missing parent, entries whose long names are broken.
//
// Every test unmounts in its teardown, also when it fails; a watchdog kills the stand-in
// and detaches every mount under the test's folder when a test runs too long.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/testing/mounting_test.h"
#include "driver_engine/testing/test_environment.h"
#include "raw_engine/container/container_open.h"
#include "raw_engine/fat/dir_entry.h"
#include "raw_engine/fat/fat_stream.h"
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/volume_ops.h"
#include "raw_engine/source/file_source.h"

namespace vesp::driver {
namespace {

using testing::BinaryDir;
using testing::Errno;
using testing::MountsUnder;
using testing::RandomBytes;
using testing::RunBounded;
using testing::StandIn;
using testing::TempEnvironment;
using testing::Tool;

constexpr int kWatchdogSeconds = 120;
const char kPassword[] =
    "Gr\xF6\xDF"
    "e mount";

// fsck.fat -n of an image: its exit status and what it printed.
struct FsckResult {
  int status = -1;
  std::string report;
};

class MountRecoveryTest : public testing::MountingTest {
 protected:
  MountRecoveryTest() : MountingTest(kWatchdogSeconds) {}

  void SetUp() override {
    MountingTest::SetUp();
    image_ = environment_.Path("plain.img");
    container_ = environment_.Path("drive.twly");
  }

  // An image made by mkfs.fat with `format`, `kib` KiB, and then made a container.
  void MakeVolume(const std::vector<std::string>& format, int kib) {
    std::vector<std::string> mkfs = {Tool("mkfs.fat"), "-C"};
    mkfs.insert(mkfs.end(), format.begin(), format.end());
    mkfs.insert(mkfs.end(), {image_, std::to_string(kib)});
    ASSERT_EQ(RunBounded(mkfs), 0);
    MakeContainer();
  }
  void MakeContainer() {
    unlink(container_.c_str());
    ASSERT_TRUE(testing::MakeContainer(image_, container_, kPassword));
  }

  std::string Drive() const { return environment_.runtime() + "/E"; }
  int32_t MountE() {
    int32_t option = 0;
    return Mount("E", container_.c_str(), &option, kPassword);
  }
  void UnmountE() {
    const int32_t force = 0;
    ASSERT_EQ(UnMount("E", &force), 0);
    EXPECT_TRUE(MountsUnder(environment_.root()).empty());
  }

  FsckResult Fsck() {
    const std::string out = environment_.Path("extracted.img");
    unlink(out.c_str());
    EXPECT_TRUE(testing::ExtractContainer(container_, kPassword, out));
    FsckResult result;
    result.status = RunBounded({Tool("fsck.fat"), "-n", out}, 60, &result.report);
    return result;
  }

  // The free bytes fsck.fat counts in the FAT ("used/total clusters"), whatever FSInfo says.
  uint64_t FsckFreeBytes(uint64_t clusterBytes) {
    const FsckResult r = Fsck();
    std::smatch m;
    if (!std::regex_search(r.report, m, std::regex("([0-9]+)/([0-9]+) clusters"))) return ~0ull;
    return (std::stoull(m[2]) - std::stoull(m[1])) * clusterBytes;
  }

  uint64_t DfFreeBytes() {
    struct statvfs info {};
    EXPECT_EQ(statvfs(Drive().c_str(), &info), 0);
    return uint64_t(info.f_bavail) * info.f_frsize;
  }

  std::string image_;
  std::string container_;
};

// kill -9 of the stand-in while a program writes: mounted again, the volume shows the free
// space its FAT holds (not the count stored before the writes), fills to ENOSPC with size
// and chain in agreement, and unmounts clean.
TEST_F(MountRecoveryTest, AfterAKilledStandInTheFreeCountIsTheFatsAndTheVolumeFillsClean) {
  MakeVolume({"-F", "32", "-s", "1"}, 40960);
  ASSERT_EQ(MountE(), 0);
  // The driverless engine refuses the mounted container, and says why.
  {
    VespRawDetail::CVespVolumeFileSource held(container_.c_str(), kPassword, true, 0, 0);
    EXPECT_FALSE(held.IsOpen());
    EXPECT_EQ(held.OpenError(), VespRawDetail::kOpenInUse);
  }
  const std::string path = Drive() + "/written.bin";
  constexpr int kRegionChunks = 160;  // 10 MiB, then written over and over
  std::atomic<bool> stop{false};
  std::atomic<int> chunks{0};
  std::thread writer([&] {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string chunk = RandomBytes(64 * 1024, 13);
    // Bounded: the dead mount fails the writes. Once the region stands, every write lands
    // on clusters the file owns, so that the kill meets no allocation half done.
    for (int i = 0; i < 100000 && !stop; ++i) {
      const off_t at = static_cast<off_t>(i % kRegionChunks) * 65536;
      if (pwrite(fd, chunk.data(), chunk.size(), at) < 0) break;
      ++chunks;
    }
    close(fd);
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return chunks.load() > kRegionChunks + 8; }, 60000));
  kill(standIn_->pid(), SIGKILL);
  stop = true;
  writer.join();
  standIn_->WaitForExit();
  const uint64_t really = FsckFreeBytes(512);
  ASSERT_NE(really, ~0ull);
  standIn_ = std::make_unique<StandIn>(environment_);
  ASSERT_TRUE(standIn_->running());
  ASSERT_EQ(MountE(), 0);
  EXPECT_EQ(DfFreeBytes(), really) << "df agrees with fsck.fat's count of the FAT";
  int fd = open((Drive() + "/fill.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  uint64_t written = 0;
  // 40 MiB hold fewer chunks.
  const int error = testing::WriteUntilFull(fd, RandomBytes(1024 * 1024, 9), 64, &written);
  EXPECT_EQ(Errno(error), Errno(ENOSPC));
  struct stat info {};
  ASSERT_EQ(fstat(fd, &info), 0);
  EXPECT_EQ(static_cast<uint64_t>(info.st_size), written);
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(DfFreeBytes(), 0u);
  UnmountE();
  const FsckResult after = Fsck();
  EXPECT_EQ(after.status, 0) << after.report;
}

// Fills folder `big` of the container's volume (through the driverless engine's own
// reading of it) with empty files until `used` of its 65,536 slots are taken.
void FillFolder(const std::string& container, uint32_t used) {
  VespRawDetail::CVespVolumeFileSource source(container.c_str(), kPassword, false, 0, 0);
  ASSERT_TRUE(source.IsOpen());
  auto volume = VespRawDetail::MountFatVolume(&source);
  ASSERT_TRUE(volume);
  ASSERT_TRUE(VespRawDetail::MakeFolder(*volume, u"big"));
  const uint32_t cluster = VespRawDetail::FolderCluster(*volume, u"big");
  std::vector<uint8_t> slots(size_t(used - 2) * 32, 0);
  for (uint32_t i = 0; i < used - 2; ++i) {
    const std::string number = std::to_string(i);
    const std::string name = "F" + std::string(7 - number.size(), '0') + number + "TXT";
    std::memcpy(slots.data() + size_t(i) * 32, name.data(), 11);
    slots[size_t(i) * 32 + VespRawDetail::entry_field::kAttr] = VespRawDetail::kAttrArchive;
  }
  auto stream = VespRawDetail::OpenClusterStream(*volume, 3, cluster);
  stream->SetPosition(64);
  ASSERT_TRUE(stream->Write(slots.data(), uint32_t(slots.size())));
}

// A folder at its 65,536th slot has no room for one more entry: ENOSPC, as a local FAT file
// system answers, for files, folders and renames into it; a missing parent is ENOENT.
TEST_F(MountRecoveryTest, AFullFolderHasNoSpaceAndAMissingParentIsNotThere) {
  MakeVolume({"-F", "16", "-s", "1"}, 16384);
  FillFolder(container_, 65535);
  ASSERT_EQ(MountE(), 0);
  const std::string big = Drive() + "/big";
  int fd = open((big + "/LAST.TXT").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << "the last slot still takes an entry";
  if (fd >= 0) close(fd);
  errno = 0;
  EXPECT_EQ(open((big + "/ONE.TXT").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), -1);
  EXPECT_EQ(Errno(errno), Errno(ENOSPC));
  errno = 0;
  EXPECT_EQ(mkdir((big + "/dir").c_str(), 0700), -1);
  EXPECT_EQ(Errno(errno), Errno(ENOSPC));
  std::ofstream(Drive() + "/outside.txt") << "x";
  errno = 0;
  EXPECT_EQ(rename((Drive() + "/outside.txt").c_str(), (big + "/outside.txt").c_str()), -1);
  EXPECT_EQ(Errno(errno), Errno(ENOSPC));
  errno = 0;
  EXPECT_EQ(mkdir((Drive() + "/NOSUCH/SUB").c_str(), 0700), -1);
  EXPECT_EQ(Errno(errno), Errno(ENOENT));
  UnmountE();
  // fsck.fat compares every pair of names in a folder: the big one goes first (in one walk
  // of the driverless engine) and the rest is judged.
  {
    VespRawDetail::CVespVolumeFileSource source(container_.c_str(), kPassword, false, 0, 0);
    ASSERT_TRUE(source.IsOpen());
    auto volume = VespRawDetail::MountFatVolume(&source);
    ASSERT_TRUE(volume);
    EXPECT_TRUE(VespRawDetail::RemoveFolderTree(*volume, u"big"));
  }
  const FsckResult after = Fsck();
  EXPECT_EQ(after.status, 0) << after.report;
}

// rm -rf of entries whose long-name slots are out of sequence leaves none of their slots
// for fsck.fat to complain about.
TEST_F(MountRecoveryTest, RemovingEntriesWithBrokenLongNamesLeavesNoSlotBehind) {
  ASSERT_EQ(RunBounded({Tool("mkfs.fat"), "-C", "-F", "16", "-s", "1", image_, "8192"}), 0);
  const std::string local = environment_.Path("local.txt");
  std::ofstream(local) << "content\n";
  ASSERT_EQ(RunBounded({Tool("mmd"), "-i", image_, "::/dir"}), 0);
  for (const char* target :
       {"::/a rather long file name.txt", "::/dir/one more rather long name.txt"})
    ASSERT_EQ(RunBounded({Tool("mcopy"), "-i", image_, local, target}), 0);
  // Every run of three long-name slots gets its second and third order numbers swapped.
  std::string bytes;
  {
    std::ifstream in(image_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    bytes = all.str();
  }
  int broken = 0;
  for (size_t at = 0; at + 3 * 32 <= bytes.size(); at += 32) {
    const auto byte = [&](size_t offset) { return static_cast<uint8_t>(bytes[offset]); };
    if (byte(at) == 0x43 && byte(at + 11) == 0x0F && byte(at + 43) == 0x0F &&
        byte(at + 75) == 0x0F && byte(at + 32) == 2 && byte(at + 64) == 1) {
      std::swap(bytes[at + 32], bytes[at + 64]);
      ++broken;
    }
  }
  ASSERT_EQ(broken, 2);
  std::ofstream(image_, std::ios::binary | std::ios::trunc) << bytes;
  MakeContainer();
  const FsckResult before = Fsck();
  ASSERT_NE(before.report.find("long filename"), std::string::npos) << before.report;
  ASSERT_EQ(MountE(), 0);
  ASSERT_EQ(RunBounded({"sh", "-c", "rm -rf \"$1\"/*", "sh", Drive()}), 0);
  UnmountE();
  const FsckResult after = Fsck();
  EXPECT_EQ(after.status, 0) << after.report;
  EXPECT_EQ(after.report.find("long filename"), std::string::npos) << after.report;
}

}  // namespace
}  // namespace vesp::driver
