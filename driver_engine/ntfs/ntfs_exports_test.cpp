// NTFS formats of mounted containers through util.so and the real stand-in: the volumes
// are decrypted with the crypto core and judged by ntfs-3g's own tools (ntfsinfo, ntfsfix,
// ntfscat) and fsck.fat; kept drives are used through their folder.
//
// Every test unmounts in its teardown, also when it fails, and leaves no mount behind.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "driver_engine/create/testing/container_reader.h"
#include "driver_engine/create/testing/run_tool.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/protocol/mounted_drives.h"
#include "driver_engine/testing/mounting_test.h"
#include "driver_engine/testing/test_environment.h"

namespace vesp::ntfs {
namespace {

using creation::testing::DecryptVolume;
using creation::testing::RunTool;
using driver::testing::MountsUnder;
using driver::testing::StandIn;
using driver::testing::TempEnvironment;

// The literal is split in two because a hex escape goes on over every hex digit that follows it.
// Written as one literal, "\xDFe" would read the 'e' into the escape.
const char kPassword[] =
    "Gr\xF6\xDF"
    "e ntfs";

// Every callback the engine makes, in order.
struct Calls {
  // Record and FormatCalls take this lock before they touch `seen`.
  std::mutex lock;
  std::vector<std::pair<int32_t, int32_t>> seen;
  int32_t stopAtKind = 0;  // answer 1 to the first callback of this kind
};
// The callback is a plain function with no context, so Record finds the test's Calls through this
// global. The global is null outside SetUp and TearDown.
Calls* gCalls = nullptr;

// Record checks that the first and last pass values arrive unchanged, then records (value, kind).
// It answers 1 to each callback whose kind equals stopAtKind and 0 to all others.
int32_t Record(int32_t value, int32_t kind, uint32_t pass1, uint32_t, uint32_t, uint32_t, uint32_t,
               uint32_t pass6) {
  if (gCalls == nullptr) return 0;
  std::lock_guard<std::mutex> guard(gCalls->lock);
  EXPECT_EQ(pass1, 0x11111111u);
  EXPECT_EQ(pass6, 0x66666666u);
  gCalls->seen.emplace_back(value, kind);
  return kind == gCalls->stopAtKind ? 1 : 0;
}

// The distinct first and last values are the ones Record checks.
#define PASS6 0x11111111u, 2u, 3u, 4u, 5u, 0x66666666u

// What the mount table shows at point: the mount's options and file-system type, both ""
// when nothing is mounted there.
struct MountEntry {
  std::string options;
  std::string type;
};
// Reads /proc/self/mountinfo, whose fields are the mount id, parent id, device number, root, mount
// point and options, then optional fields up to "-", then the file-system type. The options are
// wrapped in commas so that a whole option can be found even at either end. For example,
// "rw,nosuid,nodev" becomes ",rw,nosuid,nodev,".
MountEntry MountAt(const std::string& point) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, source, at, options, word;
    fields >> id >> parent >> device >> source >> at >> options;
    while (fields >> word && word != "-") {}
    std::string type;
    fields >> type;
    if (at == point) return MountEntry{"," + options + ",", type};
  }
  return MountEntry{};
}

std::string MountTypeAt(const std::string& point) { return MountAt(point).type; }

uint32_t MountedMask() {
  driver::protocol::MountedDrivesList list{};
  // A failed query gives all bits set, so a test that expects 0 or a single bit fails instead of
  // passing by chance.
  if (GetMountedDrives(&list) != 0) return 0xFFFFFFFFu;
  return list.mountedMask;
}

class NtfsFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without FUSE or mkntfs the test is skipped before any state is set up, and TearDown then has
    // nothing to undo.
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is missing here";
    if (access("/usr/sbin/mkntfs", X_OK) != 0 && access("/sbin/mkntfs", X_OK) != 0) {
      GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";
    }
    // gCalls is set before StandIn starts, so no callback arrives while it is still null.
    gCalls = &calls_;
    standIn_ = std::make_unique<StandIn>(env_);
    ASSERT_TRUE(standIn_->running());
    container_ = env_.Path("drive.twly");
  }

  // Drives are unmounted while StandIn still runs. Then StandIn is stopped, mounts left under the
  // test root are detached, and only then is gCalls cleared, so late callbacks are not recorded.
  void TearDown() override {
    if (standIn_ && standIn_->running()) driver::testing::UnmountEveryDrive();
    standIn_.reset();
    driver::testing::DetachLeftMounts(env_.root());
    gCalls = nullptr;
  }

  std::string Drive(char letter) const { return env_.runtime() + "/" + letter; }

  // The arguments are passed by address as the export expects. The volume is never expandable, and
  // the cipher is TWL_CIPHER_AES256_XTS.
  int32_t CreateEx(const char* drive, uint64_t sizeKB, int32_t createOnly, int32_t fullFormat,
                   int32_t quick, int32_t keepMounted) {
    const int32_t expandable = 0;
    return CreateNewVolumeEx(container_.c_str(), kPassword, drive, &sizeKB, Record,
                             TWL_CIPHER_AES256_XTS, PASS6, &createOnly, &fullFormat, &quick,
                             &keepMounted, &expandable);
  }

  // The decrypted volume of the slot, as a plain image.
  std::string Decrypt(const char* password, int slot, uint64_t sectors, const std::string& name) {
    const std::string image = env_.Path(name);
    EXPECT_EQ(DecryptVolume(container_, 0, password, slot, sectors, image).slotResult, 0) << name;
    return image;
  }

  void ExpectNtfs(const std::string& image) {
    // ntfsinfo -m reads the volume's master file table, and ntfsfix -n checks without changing
    // anything. Both must exit 0.
    const auto info = RunTool({"ntfsinfo", "-m", image});
    EXPECT_EQ(info.exitCode, 0) << info.output;
    const auto fix = RunTool({"ntfsfix", "-n", image});
    EXPECT_EQ(fix.exitCode, 0) << fix.output;
  }

  // The callbacks from the format's start (its (0, 1) after the creation's) on.
  std::vector<std::pair<int32_t, int32_t>> FormatCalls() {
    std::lock_guard<std::mutex> guard(calls_.lock);
    std::vector<std::pair<int32_t, int32_t>> tail;
    for (size_t i = calls_.seen.size(); i-- > 0;) {
      tail.insert(tail.begin(), calls_.seen[i]);
      if (calls_.seen[i] == std::make_pair(0, 1)) break;
    }
    return tail;
  }

  Calls calls_;
  TempEnvironment env_;
  std::unique_ptr<StandIn> standIn_;
  std::string container_;
};

using Sequence = std::vector<std::pair<int32_t, int32_t>>;

TEST_F(NtfsFormatTest, CreateOnlyMakesAFatContainerAndMountsNothing) {
  // The arguments are createOnly 1, fullFormat 0, quick 1 and keepMounted 1. The keep flag has no
  // effect, because only the container is made.
  ASSERT_EQ(CreateEx("E", 8192, 1, 0, 1, 1), 0);
  EXPECT_EQ(MountedMask(), 0u);
  // 8192 KB is 16384 sectors of 512 bytes, less 31.
  const std::string image = Decrypt(kPassword, 1, 8192 * 2 - 31, "plain.img");
  const auto fsck = RunTool({"fsck.fat", "-n", image});
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

TEST_F(NtfsFormatTest, QuickFormatWithoutKeepingLeavesAnNtfsContainerAndNoMount) {
  // With createOnly 0 a quick format follows, and keepMounted 0 sends the drive through the forced
  // unmount.
  ASSERT_EQ(CreateEx("E", 12288, 0, 0, 1, 0), 0);
  EXPECT_EQ(MountedMask(), 0u);
  EXPECT_TRUE(MountsUnder(env_.root()).empty());
  ExpectNtfs(Decrypt(kPassword, 1, 12288 * 2 - 31, "ntfs.img"));
  // Start, structures begun and done (volume structures, then the whole), finished.
  EXPECT_EQ(FormatCalls(), (Sequence{{0, 1}, {0, 3}, {0, 4}, {0, 5}, {100, 6}}));
}

TEST_F(NtfsFormatTest, FullFormatReportsEveryPercentage) {
  ASSERT_EQ(CreateEx("G", 8192, 0, 1, 1, 0), 0);
  ExpectNtfs(Decrypt(kPassword, 1, 8192 * 2 - 31, "ntfs.img"));
  Sequence calls = FormatCalls();
  // Eight calls is the fewest that can hold the first two and the last five checked below.
  ASSERT_GE(calls.size(), 8u);
  EXPECT_EQ(calls[0], std::make_pair(0, 1));
  EXPECT_EQ(calls[1], std::make_pair(0, 5)) << "the first percentage is announced";
  int32_t last = -1;
  size_t percentages = 0;
  for (const auto& [value, kind] : calls) {
    // Only calls of kind 8 are counted. Their values must never fall, must stay at or below 100
    // and must end at 100.
    if (kind != 8) continue;
    EXPECT_GE(value, last);
    EXPECT_LE(value, 100);
    last = value;
    ++percentages;
  }
  EXPECT_EQ(last, 100);
  EXPECT_GE(percentages, 50u);
  const Sequence tail(calls.end() - 5, calls.end());
  // After the last percentage come the five calls that close the format, ending with 100 of kind
  // 6.
  EXPECT_EQ(tail, (Sequence{{0, 4}, {0, 3}, {0, 4}, {0, 5}, {100, 6}}));
}

TEST_F(NtfsFormatTest, KeptDriveServesNtfsAtItsFolderAndComesBackAfterARemount) {
  // A lower-case letter names the same drive.
  ASSERT_EQ(CreateEx("e", 12288, 0, 0, 1, 1), 0);
  // Bit 4 stands for E, which shows that the lower-case letter reached the same drive.
  EXPECT_EQ(MountedMask(), 1u << 4);
  const std::string folder = Drive('E');
  ASSERT_EQ(MountTypeAt(folder), "fuse") << "ntfs-3g serves the folder";
  // ntfs-3g runs as root here: nothing on the volume may act as a program of another user
  // or as a device.
  const std::string options = MountAt(folder).options;
  EXPECT_NE(options.find(",nosuid,"), std::string::npos) << options;
  EXPECT_NE(options.find(",nodev,"), std::string::npos) << options;
  { std::ofstream(folder + "/hello.txt") << "through ntfs-3g\n"; }
  std::ifstream back(folder + "/hello.txt");
  std::string line;
  std::getline(back, line);
  EXPECT_EQ(line, "through ntfs-3g");
  struct stat info {};
  ASSERT_EQ(stat((folder + "/hello.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, geteuid());
  // With no group or other permission bits, only the owner can reach the file.
  EXPECT_EQ(info.st_mode & 077, 0u) << "nobody else may read it";
  back.close();

  const int32_t noForce = 0;
  // The drive is unmounted before decrypting, so the container holds everything written through
  // the folder.
  ASSERT_EQ(UnMount("E", &noForce), 0);
  EXPECT_EQ(MountedMask(), 0u);
  EXPECT_TRUE(MountsUnder(env_.root()).empty());
  const std::string image = Decrypt(kPassword, 1, 12288 * 2 - 31, "ntfs.img");
  ExpectNtfs(image);
  const auto cat = RunTool({"ntfscat", image, "hello.txt"});
  EXPECT_EQ(cat.exitCode, 0);
  EXPECT_EQ(cat.output, "through ntfs-3g\n");

  // Mounted again, the NTFS container is served by ntfs-3g; formatting it again (by its
  // lower-case letter) empties it.
  const int32_t plain = 0;
  // A plain remount (0) must bring ntfs-3g back, with the file still in place.
  ASSERT_EQ(MountFixed("E", container_.c_str(), &plain, kPassword), 0);
  std::ifstream again(folder + "/hello.txt");
  std::getline(again, line);
  EXPECT_EQ(line, "through ntfs-3g");
  again.close();
  const int32_t quick = 0;
  // `quick` is passed as fullFormat, and 0 there means a quick format.
  ASSERT_EQ(TWLFormatDriveNTFS("e", &quick, Record, PASS6), 0);
  EXPECT_EQ(MountTypeAt(folder), "fuse");
  EXPECT_NE(access((folder + "/hello.txt").c_str(), F_OK), 0);
  ASSERT_EQ(UnMount("E", &noForce), 0);
}

TEST_F(NtfsFormatTest, HiddenVolumeIsFormattedAndTheOuterKeepsItsFat) {
  uint64_t outerKB = 16384;
  const int32_t notExpandable = 0;
  // The outer volume is a quick FAT container of 16384 KB. The hidden one, 6144 KB at offset 0, 0,
  // is written into it.
  ASSERT_EQ(CreateNewVolumeQuick(container_.c_str(), "outer", &outerKB, nullptr, TWL_CIPHER_AES256,
                                 &notExpandable, PASS6),
            0);
  uint64_t hiddenKB = 6144;
  const int32_t createOnly = 0, fullFormat = 0, keep = 0;
  ASSERT_EQ(CreateHiddenVolumeWithOffsetEx(container_.c_str(), "outer", "hidden", "F", &hiddenKB,
                                           Record, PASS6, 0, 0, &createOnly, &fullFormat, &keep),
            0);
  EXPECT_EQ(MountedMask(), 0u);
  // The hidden volume is read through slot 2 with exactly hiddenKB * 2 sectors.
  ExpectNtfs(Decrypt("hidden", 2, hiddenKB * 2, "hidden.img"));
  const std::string outer = Decrypt("outer", 1, outerKB * 2 - 31, "outer.img");
  const auto fsck = RunTool({"fsck.fat", "-n", outer});
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

// A FAT drive gives way to the format only when nothing is open on it.
TEST_F(NtfsFormatTest, FatDriveWithAnOpenFileIsNotFormatted) {
  uint64_t kb = 8192;
  const int32_t notExpandable = 0, plain = 0, quick = 0;
  ASSERT_EQ(CreateNewVolumeQuick(container_.c_str(), kPassword, &kb, nullptr, TWL_CIPHER_AES256,
                                 &notExpandable, PASS6),
            0);
  ASSERT_EQ(MountFixed("M", container_.c_str(), &plain, kPassword), 0);
  const std::string folder = Drive('M');
  ASSERT_EQ(MountTypeAt(folder), "fuse.vesp");
  {
    // The stream stays open across the first format. The flush puts the text on the drive before
    // the format is tried.
    std::ofstream open(folder + "/kept.txt");
    open << "still open" << std::flush;
    EXPECT_EQ(TWLFormatDriveNTFS("M", &quick, Record, PASS6), 142);
    EXPECT_EQ(MountTypeAt(folder), "fuse.vesp") << "the FAT stays served";
  }
  std::ifstream kept(folder + "/kept.txt");
  std::string line;
  std::getline(kept, line);
  EXPECT_EQ(line, "still open");
  kept.close();
  // With the file closed, the same format succeeds and the folder turns from fuse.vesp to plain
  // fuse.
  ASSERT_EQ(TWLFormatDriveNTFS("M", &quick, Record, PASS6), 0);
  EXPECT_EQ(MountTypeAt(folder), "fuse");
  const int32_t noForce = 0;
  ASSERT_EQ(UnMount("M", &noForce), 0);
  ExpectNtfs(Decrypt(kPassword, 1, kb * 2 - 31, "ntfs.img"));
}

// A partition (an image file named in the device map) receives FAT first; the format
// replaces it.
TEST_F(NtfsFormatTest, PartitionIsFormattedThroughTheDeviceMap) {
  if (geteuid() != 0) GTEST_SKIP() << "partition creations need the administrator";
  const char kDevice[] = "\\Device\\Harddisk6\\Partition1";
  const std::string host = env_.Path("partition.img");
  // One zero byte written at 10 MiB less one makes the host file 10 MiB long.
  driver::testing::WriteAt(host, 10 * 1024 * 1024 - 1, std::string(1, '\0'));
  // The device map line is tab-separated: the word "device", the device name, then the host file.
  std::ofstream(env_.devicesPath(), std::ios::app) << "device\t" << kDevice << "\t" << host << "\n";
  const int32_t createOnly = 0, fullFormat = 0, quick = 1, keep = 0;
  ASSERT_EQ(CreateNewRawDeviceEx(kDevice, kPassword, "P", Record, TWL_CIPHER_AES256, PASS6,
                                 &createOnly, &fullFormat, &quick, &keep),
            0);
  EXPECT_EQ(MountedMask(), 0u);
  const std::string image = env_.Path("partition-plain.img");
  // 10 MiB is 20480 sectors, less 31, the same count as for the containers above.
  ASSERT_EQ(DecryptVolume(host, 0, kPassword, 1, 10 * 1024 * 2 - 31, image).slotResult, 0);
  ExpectNtfs(image);
}

TEST_F(NtfsFormatTest, StopAtTheFirstPercentageFailsEveryTryWith142AndUnmounts) {
  // Every try is answered 1 at its first callback of kind 8. The creation returns 142, and the
  // drive is unmounted though keepMounted is 1, because a failed format is always followed by an
  // unmount.
  calls_.stopAtKind = 8;
  ASSERT_EQ(CreateEx("H", 8192, 0, 1, 1, 1), 142);
  EXPECT_EQ(MountedMask(), 0u);
  EXPECT_TRUE(MountsUnder(env_.root()).empty());
  std::lock_guard<std::mutex> guard(calls_.lock);
  size_t percentages = 0, finished = 0;
  for (const auto& [value, kind] : calls_.seen) {
    percentages += kind == 8 ? 1 : 0;
    finished += kind == 6 ? 1 : 0;
  }
  // Five tries matches kFormatAttempts, since a refused percentage is retried.
  EXPECT_EQ(percentages, 5u) << "five tries, each stopped at its first percentage";
  EXPECT_EQ(finished, 0u);
}

TEST_F(NtfsFormatTest, OnlyDrivesTheDriverMountedAreFormatted) {
  const int32_t quick = 0;
  // Q was never mounted and "?" is not a letter. After StandIn stops, even a drive that might
  // exist gives 142, with a null callback.
  EXPECT_EQ(TWLFormatDriveNTFS("Q", &quick, Record, PASS6), 142);
  EXPECT_EQ(TWLFormatDriveNTFS("?", &quick, Record, PASS6), 142);
  standIn_->Stop();
  EXPECT_EQ(TWLFormatDriveNTFS("E", &quick, nullptr, PASS6), 142);
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A container without a FAT mounts as its raw view: the decrypted sectors as one private
// file; writes of any size at any place land encrypted with the container's own mode.
TEST_F(NtfsFormatTest, ContainerWithoutFatIsServedAsItsRawView) {
  const std::string tool = driver::testing::BinaryDir() + "/twl_make_container";
  for (const char* cipher : {"11", "12", "99"}) {
    SCOPED_TRACE(cipher);
    std::string plain(2 * 1024 * 1024, '\0');
    // A fixed pattern that changes with the offset makes a sector read from the wrong place show
    // up as a mismatch.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string image = env_.Path("plain.img");
    std::ofstream(image, std::ios::binary) << plain;
    // The container is removed each round, because the tool makes a fresh one.
    std::remove(container_.c_str());
    ASSERT_EQ(
        RunTool({tool, "make", image, container_, "--cipher", cipher, "--password", "raw view"})
            .exitCode,
        0);
    const int32_t plainMount = 0;
    ASSERT_EQ(MountFixed("K", container_.c_str(), &plainMount, "raw view"), 0);
    // No file system is served, so there is no folder to write into: what the user wrote
    // there would land on the host disk unencrypted.
    const std::string folder = Drive('K');
    EXPECT_FALSE(driver::testing::PathExists(folder));
    EXPECT_FALSE(std::ofstream(folder + "/secret.txt").is_open());
    const std::string view = env_.runtime() + "/K.raw";
    struct stat info {};
    ASSERT_EQ(stat(view.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(static_cast<size_t>(info.st_size), plain.size());
    EXPECT_EQ(ReadWhole(view), plain);

    // Inside one sector, across sectors with both ends cut, whole sectors, the last byte.
    const std::vector<std::pair<size_t, size_t>> writes = {
        {1000, 7}, {511, 2}, {3000, 70000}, {8192, 4096}, {plain.size() - 1, 1}};
    {
      std::fstream out(view, std::ios::in | std::ios::out | std::ios::binary);
      ASSERT_TRUE(out.is_open());
      for (const auto& [at, count] : writes) {
        std::string bytes(count, '\0');
        for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(0xA5 ^ (i * 7) ^ at);
        out.seekp(static_cast<std::streamoff>(at));
        out.write(bytes.data(), static_cast<std::streamsize>(count));
        // plain is kept equal to what the view should now hold.
        plain.replace(at, count, bytes);
      }
    }
    EXPECT_EQ(ReadWhole(view), plain);
    const int32_t noForce = 0;
    ASSERT_EQ(UnMount("K", &noForce), 0);
    EXPECT_NE(access(view.c_str(), F_OK), 0) << "the view goes with the drive";
    EXPECT_FALSE(driver::testing::PathExists(folder));
    const std::string out = env_.Path("extracted.img");
    const auto extract = RunTool({tool, "extract", container_, out, "--password", "raw view",
                                  "--sectors", std::to_string(plain.size() / 512)});
    ASSERT_EQ(extract.exitCode, 0) << extract.output;
    EXPECT_EQ(ReadWhole(out), plain) << "what was written is in the container, encrypted";
  }
}

// A container (cipher 12, password "raw view") whose 1 MiB of sectors begin with first.
void MakeRawContainer(const TempEnvironment& env, const std::string& first,
                      const std::string& container) {
  // The helper uses ASSERT, which leaves only the helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  std::string plain(1024 * 1024, '\0');
  plain.replace(0, first.size(), first);
  const std::string image = env.Path("plain.img");
  std::ofstream(image, std::ios::binary) << plain;
  const std::string tool = driver::testing::BinaryDir() + "/twl_make_container";
  ASSERT_EQ(RunTool({tool, "make", image, container, "--cipher", "12", "--password", "raw view"})
                .exitCode,
            0);
}

// Sectors that say NTFS but that ntfs-3g will not serve: the drive is its raw view alone,
// with no folder to write into, and leaves nothing behind.
TEST_F(NtfsFormatTest, NtfsThatNtfs3gRefusesGetsNoFolder) {
  std::string boot(512, '\0');
  // Only the OEM name at offset 3 and the 0x55AA signature at 510 are set. The rest of the sector
  // is zero, which ntfs-3g will not serve.
  boot.replace(3, 8, "NTFS    ");
  boot[510] = '\x55';
  boot[511] = '\xAA';
  ASSERT_NO_FATAL_FAILURE(MakeRawContainer(env_, boot, container_));
  const int32_t plainMount = 0;
  ASSERT_EQ(MountFixed("M", container_.c_str(), &plainMount, "raw view"), 0);
  const std::string folder = Drive('M');
  const std::string view = env_.runtime() + "/M.raw";
  EXPECT_TRUE(driver::testing::PathExists(view));
  EXPECT_FALSE(driver::testing::PathExists(folder));
  EXPECT_FALSE(std::ofstream(folder + "/secret.txt").is_open());
  const int32_t noForce = 0;
  ASSERT_EQ(UnMount("M", &noForce), 0);
  EXPECT_FALSE(driver::testing::PathExists(folder));
  EXPECT_FALSE(driver::testing::PathExists(view));
}

// A folder someone made where a drive without a file system has none holds plain files:
// the unmount cannot take it away and says so.
TEST_F(NtfsFormatTest, UnmountThatCannotRemoveTheDriveFolderSaysSo) {
  // 512 bytes of 0x5A carry no file-system signature, so the drive mounts as its raw view alone.
  ASSERT_NO_FATAL_FAILURE(MakeRawContainer(env_, std::string(512, '\x5A'), container_));
  const int32_t plainMount = 0;
  ASSERT_EQ(MountFixed("L", container_.c_str(), &plainMount, "raw view"), 0);
  const std::string folder = Drive('L');
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  { std::ofstream(folder + "/left.txt") << "plain\n"; }
  const int32_t noForce = 0;
  // The unmount answers 1, yet the drive and its raw view are gone. Only the folder, with its
  // plain file, stays behind.
  EXPECT_EQ(UnMount("L", &noForce), 1);
  EXPECT_EQ(MountedMask(), 0u) << "the drive itself is gone";
  EXPECT_NE(access((env_.runtime() + "/L.raw").c_str(), F_OK), 0);
}

// Each call leaves out one pointer and must answer 90. A null createOnly is caught first, and a
// null path is caught through the quick creation, because `one` is passed as quick.
TEST_F(NtfsFormatTest, NullPointersAnswer90) {
  const int32_t zero = 0, one = 1;
  uint64_t kb = 8192;
  EXPECT_EQ(TWLFormatDriveNTFS(nullptr, &zero, Record, PASS6), 90);
  EXPECT_EQ(TWLFormatDriveNTFS("E", nullptr, Record, PASS6), 90);
  const char* p = container_.c_str();
  EXPECT_EQ(CreateNewVolumeEx(p, kPassword, "E", &kb, Record, 11, PASS6, nullptr, &zero, &one,
                              &zero, &zero),
            90);
  EXPECT_EQ(CreateNewVolumeEx(p, kPassword, "E", nullptr, Record, 11, PASS6, &zero, &zero, &one,
                              &zero, &zero),
            90);
  EXPECT_EQ(CreateNewVolumeEx(p, kPassword, "E", &kb, Record, 11, PASS6, &zero, nullptr, &one,
                              &zero, &zero),
            90);
  EXPECT_EQ(CreateNewVolumeEx(p, kPassword, "E", &kb, Record, 11, PASS6, &zero, &zero, nullptr,
                              &zero, &zero),
            90);
  EXPECT_EQ(CreateNewVolumeEx(p, kPassword, "E", &kb, Record, 11, PASS6, &zero, &zero, &one,
                              nullptr, &zero),
            90);
  EXPECT_EQ(CreateNewVolumeEx(p, kPassword, "E", &kb, Record, 11, PASS6, &zero, &zero, &one, &zero,
                              nullptr),
            90);
  EXPECT_EQ(CreateNewVolumeEx(nullptr, kPassword, "E", &kb, Record, 11, PASS6, &zero, &zero, &one,
                              &zero, &zero),
            90);
  EXPECT_EQ(CreateNewRawDeviceEx("\\Device\\Harddisk9\\Partition1", kPassword, "E", Record, 11,
                                 PASS6, nullptr, &zero, &zero, &zero),
            90);
  EXPECT_EQ(CreateNewRawDeviceEx("\\Device\\Harddisk9\\Partition1", kPassword, "E", Record, 11,
                                 PASS6, &zero, &zero, nullptr, &zero),
            90);
  EXPECT_EQ(CreateHiddenVolumeWithOffsetEx(p, "a", "b", "E", nullptr, Record, PASS6, 0, 0, &zero,
                                           &zero, &zero),
            90);
  EXPECT_EQ(CreateHiddenVolumeWithOffsetEx(p, "a", "b", "E", &kb, Record, PASS6, 0, 0, nullptr,
                                           &zero, &zero),
            90);
  EXPECT_EQ(CreateHiddenVolumeWithOffsetEx(p, "a", "b", "E", &kb, Record, PASS6, 0, 0, &zero, &zero,
                                           nullptr),
            90);
  // No call created the container, so none of them reached the creation.
  EXPECT_NE(access(p, F_OK), 0) << "nothing was created";
  EXPECT_EQ(MountedMask(), 0u);
}

}  // namespace
}  // namespace vesp::ntfs
