// Creations that go through the driver: hidden volumes inside existing containers and
// containers over whole partitions, served by the real stand-in in a private folder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "crypto_core/cipher/cipher_dispatch.h"
#include "crypto_core/format/random_pool.h"
#include "driver_engine/create/testing/container_reader.h"
#include "driver_engine/create/testing/run_tool.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/link/supported_marker.h"
#include "driver_engine/testing/fake_driver.h"
#include "driver_engine/testing/test_environment.h"

namespace vesp::creation {
namespace {

using driver::testing::ReadAt;
using driver::testing::StandIn;
using driver::testing::TempEnvironment;
using driver::testing::WriteAt;
using testing::DecryptVolume;
using testing::RunTool;

// Runs once around all tests in this binary. Before any test it marks the driver as supported,
// allows AES-NI and starts the random pool, and a failed start fails the set-up. After the last
// test it stops the pool.
class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    driver::SetSupportedMarker(driver::kMarkerSupported);
    crypto::SetAesNiAllowed(true);
    ASSERT_EQ(crypto::StartRandomPool(), 0);
  }
  void TearDown() override { crypto::StopRandomPool(); }
};
// Registered during static initialisation, so it is in place before RUN_ALL_TESTS. gtest takes
// ownership of the pointer.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

// Call count and last value seen by Count. Only the first hidden-volume test resets the count, and
// it reads both afterwards.
int g_calls = 0;
int32_t g_lastValue = -1;
// Progress callback: counts each call and keeps the last value, which the test expects to end at
// 100. It returns 0 on every call.
int32_t Count(int32_t value, int32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  ++g_calls;
  g_lastValue = value;
  return 0;
}

// Gives 0 both for an empty file and for a missing one. That is why the size checks on paths that
// must not be created pass when nothing exists.
uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The first fsck.fat -n checks the image read-only. A note is then written beside the image and
// copied into its root with mcopy, and a second check runs. Together they show the file system is
// consistent and still consistent after a write.
void ExpectFsckClean(const std::string& image, const std::string& what) {
  const auto result = RunTool({"fsck.fat", "-n", image});
  EXPECT_EQ(result.exitCode, 0) << what << "\n" << result.output;
  const std::string note = image + ".txt";
  std::ofstream(note) << "hidden note\n";
  EXPECT_EQ(RunTool({"mcopy", "-i", image, note, "::/NOTE.TXT"}).exitCode, 0) << what;
  EXPECT_EQ(RunTool({"fsck.fat", "-n", image}).exitCode, 0) << what << " after mcopy";
}

class DriverCreation : public ::testing::Test {
 protected:
  TempEnvironment env;
  StandIn standIn{env};

  // Creates a detached quick container of sizeKB. With junkBefore set, it also writes that many
  // 'j' bytes into a second file and copies the whole container after them, so the volume starts
  // at an offset; the plain file stays as well. The copy reads sizeKB * 1024 bytes, so the
  // container must be exactly that size.
  std::string MakeOuter(const std::string& name, uint64_t sizeKB, uint64_t junkBefore = 0) {
    const std::string plain = env.Path(name + ".plain");
    uint64_t kb = sizeKB;
    EXPECT_EQ(CreateNewVolumeQuickDetached(plain.c_str(), "outer", &kb, nullptr,
                                           TWL_CIPHER_AES256_XTS, 0, 0, 0, 0, 0, 0),
              0);
    if (junkBefore == 0) return plain;
    const std::string glued = env.Path(name);
    WriteAt(glued, 0, std::string(junkBefore, 'j'));
    WriteAt(glued, junkBefore, ReadAt(plain, 0, sizeKB * 1024));
    return glued;
  }
};

TEST_F(DriverCreation, HiddenVolumeOpensWithItsOwnPasswordAndPassesFsck) {
  ASSERT_TRUE(standIn.running());
  const std::string path = MakeOuter("outer.twly", 10240);
  uint64_t hiddenKB = 9216;
  g_calls = 0;
  // A 9216 KB hidden volume is placed inside a 10240 KB outer container, leaving 1024 KB for the
  // outer's own use.
  ASSERT_EQ(CreateHiddenVolume(path.c_str(), "outer", "hidden", &hiddenKB, Count, 0, 0, 0, 0, 0, 0),
            0);
  EXPECT_EQ(g_lastValue, 100);
  EXPECT_GT(g_calls, 1);
  // The file keeps its size, because the hidden volume is written inside the existing container
  // rather than appended.
  EXPECT_EQ(FileSize(path), 10240u * 1024);
  const std::string image = env.Path("hidden.img");
  const auto hidden = DecryptVolume(path, 0, "hidden", 2, hiddenKB * 2, image);
  ASSERT_EQ(hidden.slotResult, 0);
  // The hidden volume's data lies (9216 + 10) KB before the end: 10485760 - 9226 * 1024 = 1038336
  // bytes, which is 2028 sectors.
  EXPECT_EQ(hidden.dataStart, 2028u);  // (10485760 - 9447424) / 512
  EXPECT_EQ(hidden.cipher, 12);
  ExpectFsckClean(image, "hidden 9216 KB");
  // The outer volume must still open with its own password after the hidden one is written.
  EXPECT_EQ(DecryptVolume(path, 0, "outer", 1, 1, env.Path("outer.img")).slotResult, 0);
}

TEST_F(DriverCreation, HiddenVolumeWithOffsetIsPlacedRelativeToTheContainer) {
  ASSERT_TRUE(standIn.running());
  // 197120 bytes, deliberately not a multiple of 64 KB.
  const uint64_t offset = 3 * 65536 + 512;
  const std::string path = MakeOuter("glued.bin", 4096, offset);
  uint64_t hiddenKB = 2048;
  ASSERT_EQ(CreateHiddenVolumeWithOffset(path.c_str(), "outer", "hidden", &hiddenKB, nullptr, 0, 0,
                                         0, 0, 0, 0, static_cast<uint32_t>(offset), 0),
            0);
  const std::string image = env.Path("hidden.img");
  const auto hidden = DecryptVolume(path, offset, "hidden", 2, hiddenKB * 2, image);
  ASSERT_EQ(hidden.slotResult, 0);
  // The position counts from the container's start, not the file's: (4194304 - 2058 * 1024) / 512
  // = 4076 sectors.
  EXPECT_EQ(hidden.dataStart, (4096u * 1024 - (2048 + 10) * 1024) / 512);
  ExpectFsckClean(image, "hidden with offset");
}

TEST_F(DriverCreation, HiddenVolumeRefusals) {
  ASSERT_TRUE(standIn.running());
  const std::string path = MakeOuter("outer.twly", 10240);
  // The whole container is kept, so after all the refused cases it can be checked byte for byte.
  const std::string before = ReadAt(path, 0, 10240 * 1024);
  const std::string version2 = env.Path("v2.twl");
  WriteAt(version2, 0, "TWL2" + std::string(1024 * 1024, '\0'));
  const std::string unknown = env.Path("unknown.bin");
  WriteAt(unknown, 0, std::string(1024 * 1024, 'u'));
  struct Case {
    const char* what;
    std::string path;
    const char* password;
    uint64_t hiddenKB;
    int32_t status;
  };
  // Each case shows one refusal. A fitting size with a wrong password gives 3. A hidden volume as
  // large as the container, or one of 63 KB, gives 51, and so does a missing file. A header
  // starting "TWL2" gives 2002, and bytes with no header give 4.
  const Case cases[] = {
      {"wrong master password", path, "wrong", 9216, 3},
      {"hidden volume as large as the container", path, "outer", 10240, 51},
      {"hidden volume below 64 KB", path, "outer", 63, 51},
      {"missing container", env.Path("absent.twly"), "outer", 1024, 51},
      {"version-2 container", version2, "outer", 512, 2002},
      {"no container header", unknown, "outer", 512, 4},
  };
  for (const Case& c : cases) {
    uint64_t kb = c.hiddenKB;
    EXPECT_EQ(
        CreateHiddenVolume(c.path.c_str(), c.password, "hidden", &kb, nullptr, 0, 0, 0, 0, 0, 0),
        c.status)
        << c.what;
  }
  EXPECT_EQ(ReadAt(path, 0, 10240 * 1024), before) << "the container stays untouched";
  // A refusal for a missing container must not leave a file behind at that path.
  EXPECT_EQ(FileSize(env.Path("absent.twly")), 0u);
}

// A partition is an image file named in the stand-in's device map.
void MapDevice(const TempEnvironment& env, const std::string& name, const std::string& host) {
  // Each call appends one tab-separated line mapping a device name to its host image. Lines added
  // earlier stay in the map.
  std::ofstream(env.devicesPath(), std::ios::app) << "device\t" << name << "\t" << host << "\n";
}

TEST_F(DriverCreation, RawDeviceCreationsFillTheWholePartition) {
  ASSERT_TRUE(standIn.running());
  // Partition creations are refused without root, so without it the test stops here.
  ASSERT_EQ(geteuid(), 0u) << "partition creations need the administrator";
  struct Case {
    const char* name;
    uint64_t sizeKB;
    bool quick;
  };
  const Case cases[] = {{"\\Device\\Harddisk7\\Partition1", 4096, true},
                        {"\\Device\\Harddisk7\\Partition2", 1024, false}};
  for (const Case& c : cases) {
    const std::string host = env.Path(std::string("part") + (c.quick ? "q" : "f") + ".img");
    // Writing one zero byte at the last offset makes the image exactly sizeKB in length, without
    // writing the rest.
    WriteAt(host, c.sizeKB * 1024 - 1, std::string(1, '\0'));
    MapDevice(env, c.name, host);
    const int32_t status =
        c.quick
            ? CreateNewRawDeviceQuick(c.name, "pw", nullptr, TWL_CIPHER_BLOWFISH, 0, 0, 0, 0, 0, 0)
            : CreateNewRawDevice(c.name, "pw", nullptr, TWL_CIPHER_AES256, 0, 0, 0, 0, 0, 0);
    ASSERT_EQ(status, 0) << c.name;
    EXPECT_EQ(FileSize(host), c.sizeKB * 1024) << c.name;
    const std::string image = env.Path("raw.img");
    ASSERT_EQ(DecryptVolume(host, 0, "pw", 1, c.sizeKB * 2 - 31, image).slotResult, 0) << c.name;
    ExpectFsckClean(image, c.name);
  }
  // A hidden volume inside the quick partition, placed relative to the partition's end.
  uint64_t hiddenKB = 2048;
  // The hidden volume is addressed by the partition's device name, which the device map still
  // resolves to partq.img.
  ASSERT_EQ(CreateHiddenVolume(cases[0].name, "pw", "tief", &hiddenKB, nullptr, 0, 0, 0, 0, 0, 0),
            0);
  const std::string partition = env.Path("partq.img");
  const auto hidden = DecryptVolume(partition, 0, "tief", 2, hiddenKB * 2, env.Path("hidden.img"));
  ASSERT_EQ(hidden.slotResult, 0);
  // The position counts back from the partition's end: (4096 - 2048 - 10) * 1024 / 512 = 4076
  // sectors.
  EXPECT_EQ(hidden.dataStart, (4096u - 2048 - 10) * 1024 / 512);
  EXPECT_EQ(hidden.cipher, 99);
  ExpectFsckClean(env.Path("hidden.img"), "hidden volume in a partition");
  EXPECT_EQ(DecryptVolume(partition, 0, "pw", 1, 1, env.Path("outer.img")).slotResult, 0);
  std::ifstream map(env.devicesPath());
  std::string text((std::istreambuf_iterator<char>(map)), std::istreambuf_iterator<char>());
  // During creation an alias line may be added to the device map. By the end it must be gone.
  EXPECT_EQ(text.find("TWLformat"), std::string::npos) << "the alias is removed again";
}

TEST_F(DriverCreation, RawDeviceRefusals) {
  ASSERT_TRUE(standIn.running());
  const std::string host = env.Path("busy.img");
  WriteAt(host, 1024 * 1024 - 1, std::string(1, '\0'));
  MapDevice(env, "\\Device\\Harddisk8\\Partition1", host);
  // A shared flock on the host image makes the partition count as in use, so the creation answers
  // 147. The image's first bytes stay zero.
  const int holder = open(host.c_str(), O_RDONLY);
  ASSERT_EQ(flock(holder, LOCK_SH), 0);
  EXPECT_EQ(CreateNewRawDeviceQuick("\\Device\\Harddisk8\\Partition1", "pw", nullptr,
                                    TWL_CIPHER_AES256_XTS, 0, 0, 0, 0, 0, 0),
            147);
  close(holder);
  EXPECT_EQ(ReadAt(host, 0, 16), std::string(16, '\0'));
  // A device name absent from the map answers 58.
  EXPECT_EQ(CreateNewRawDeviceQuick("\\Device\\Harddisk9\\Partition9", "pw", nullptr,
                                    TWL_CIPHER_AES256_XTS, 0, 0, 0, 0, 0, 0),
            58);
  std::ifstream map(env.devicesPath());
  std::string text((std::istreambuf_iterator<char>(map)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("TWLformat"), std::string::npos);
}

TEST(DriverCreationOldDriver, ADriverOfVersion6416IsTooOld) {
  TempEnvironment env;
  // The runtime folder must exist with mode 0700 before the fake driver starts listening in it.
  std::filesystem::create_directories(env.runtime());
  chmod(env.runtime().c_str(), 0700);
  driver::testing::FakeDriver fake(driver::testing::FakeDriver::VersionOnly(6416));
  ASSERT_TRUE(fake.listening());
  const std::string path = env.Path("outer.twly");
  uint64_t kb = 1024;
  // A driver reporting version 6416 is refused with 16 for both kinds of creation. The outer path
  // is never created.
  EXPECT_EQ(CreateHiddenVolume(path.c_str(), "pw", "h", &kb, nullptr, 0, 0, 0, 0, 0, 0), 16);
  EXPECT_EQ(CreateNewRawDeviceQuick("\\Device\\Harddisk0\\Partition1", "pw", nullptr,
                                    TWL_CIPHER_AES256_XTS, 0, 0, 0, 0, 0, 0),
            16);
  EXPECT_EQ(FileSize(path), 0u);
}

// CI runs as root: the test drops to an unprivileged user in a child process, which is
// refused a root-only folder (38) and, talking to a fake driver of its own, partitions (80).
TEST(DriverCreationUnprivileged, PartitionCreationNeedsTheAdministrator) {
  // Dropping to another user needs root, so any other user skips the test.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  // A folder of root's that the unprivileged user may not enter.
  TempEnvironment rootOnly;
  chmod(rootOnly.root().c_str(), 0700);
  const std::string denied = rootOnly.Path("x.twly");
  // The child reports through its exit code: 0 on success; 200 if it cannot drop to uid and gid
  // 65534; 150 plus the low five bits of the status if the folder creation does not answer 38; 201
  // or 202 if its own set-up fails; 100 plus the low six bits if the partition creation does not
  // answer 80.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(200);
    uint64_t kb = 64;
    const int32_t deniedStatus = CreateNewVolumeQuickDetached(
        denied.c_str(), "pw", &kb, nullptr, TWL_CIPHER_AES256_XTS, 0, 0, 0, 0, 0, 0);
    if (deniedStatus != 38) _exit(150 + (deniedStatus & 0x1F));
    char folder[] = "/tmp/vesp-create-user-XXXXXX";
    if (mkdtemp(folder) == nullptr) _exit(201);
    // Gives the child a runtime folder of its own, with a vesp folder of mode 0700, for the fake
    // driver it starts next.
    setenv("XDG_RUNTIME_DIR", folder, 1);
    mkdir((std::string(folder) + "/vesp").c_str(), 0700);
    int32_t status = 0;
    {
      driver::testing::FakeDriver fake(driver::testing::FakeDriver::VersionOnly(7000));
      if (!fake.listening()) _exit(202);
      status = CreateNewRawDevice("\\Device\\Harddisk0\\Partition1", "pw", nullptr,
                                  TWL_CIPHER_AES256_XTS, 0, 0, 0, 0, 0, 0);
    }
    std::filesystem::remove_all(folder);
    // _exit leaves the child without running the destructors and exit handlers copied from the
    // parent's state.
    _exit(status == 80 ? 0 : 100 + (status & 0x3F));
  }
  int wait = 0;
  ASSERT_EQ(waitpid(child, &wait, 0), child);
  ASSERT_TRUE(WIFEXITED(wait));
  // The parent checks only for exit code 0. Any other code names the step that went wrong.
  EXPECT_EQ(WEXITSTATUS(wait), 0);
}

}  // namespace
}  // namespace vesp::creation
