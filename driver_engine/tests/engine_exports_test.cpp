// The driver-side exports of util.so, called through the library as a binder calls them:
// container detection, system queries, the processor-AES switch and service control.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/testing/test_environment.h"

namespace vesp::driver {
namespace {

using testing::ReadAt;
using testing::Signature;
using testing::WriteAt;

// util.so, loaded once for the whole test program as the browser loads it.
struct Engine {
// For each export in the header's list, this adds a pointer field of that export's name##Fn type,
// which stays null until it is bound.
#define VESP_ENGINE_FIELD(result, name, params) name##Fn name = nullptr;
  TWL_ENGINE_EXPORTS(VESP_ENGINE_FIELD)
#undef VESP_ENGINE_FIELD
  void* library = nullptr;
};

// The static is set up once by the lambda. If dlopen fails, library and every pointer stay null,
// so each fixture checks library before it calls anything. RTLD_NOW resolves all symbols at load
// time, so a missing dependency fails here and not at the first call. The library is never closed.
const Engine& TheEngine() {
  static Engine engine = [] {
    Engine loaded;
    loaded.library = dlopen((testing::BinaryDir() + "/util.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (loaded.library == nullptr) return loaded;
#define VESP_ENGINE_BIND(result, name, params) \
  loaded.name = reinterpret_cast<name##Fn>(dlsym(loaded.library, #name));
    // Each export is looked up by its name, and a symbol that is not found leaves that pointer
    // null.
    TWL_ENGINE_EXPORTS(VESP_ENGINE_BIND)
#undef VESP_ENGINE_BIND
    return loaded;
  }();
  return engine;
}

// Writes the most significant byte first. For example, 1000 (0x3E8) gives six zero bytes, then
// 0x03, then 0xE8.
std::string BigEndian64(uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (56 - 8 * i));
  return bytes;
}

class DetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // dlerror tells why the load failed.
    ASSERT_NE(TheEngine().library, nullptr) << dlerror();
    // standIn_ is declared after environment_, so it is destroyed first, while the temporary
    // environment still exists.
    standIn_ = std::make_unique<testing::StandIn>(environment_);
    ASSERT_TRUE(standIn_->running());
  }

  struct Found {
    int32_t status;
    uint64_t offset;
    int32_t version;
  };
  Found Detect(const std::string& path) {
    // offset and version start at 12345, so the not-found cases can show that a failing call
    // writes ~0 and 0 over them.
    Found found{0, 12345, 12345};
    found.status = TheEngine().TWLTryFindVolumeOffset(path.c_str(), &found.offset, &found.version);
    return found;
  }

  testing::TempEnvironment environment_;
  std::unique_ptr<testing::StandIn> standIn_;
};

TEST_F(DetectionTest, FindsTheHeaderOfEveryKindOfFile) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, std::string>> pieces;
    int32_t status;
    uint64_t offset;
    int32_t version;
  };
  // A trailer is 10240 bytes: an 8-byte big-endian offset followed by 10232 zero bytes. Written at
  // 20000, it names where the glued header starts.
  std::string trailerTo1000 = BigEndian64(1000) + std::string(10232, '\0');
  std::string trailerTo600 = BigEndian64(600) + std::string(10232, '\0');
  // Status 0 means a header was found and -99 means none was found. In the glued case where the
  // signature sits inside the block, the trailer names 600 and the search still reports 640, after
  // the 40 filler bytes.
  std::vector<Case> cases = {
      {"version 6 XTS at the start", {{0, Signature('6', 12) + std::string(5616, 'k')}}, 0, 0, 6},
      {"Blowfish version 4", {{0, Signature('4', 99)}, {4000, "x"}}, 0, 0, 4},
      {"version 6 beats an earlier version 5",
       {{100, Signature('5', 11)}, {300, Signature('6', 99)}},
       0,
       300,
       6},
      {"glued behind a carrier",
       {{0, std::string(1000, 'c')}, {1000, Signature('5', 11)}, {20000, trailerTo1000}},
       0,
       1000,
       5},
      {"glued with the signature inside the block",
       {{600, std::string(40, 'z') + Signature('6', 12)}, {20000, trailerTo600}},
       0,
       640,
       6},
      // A header glued in the file's last 512 bytes would have no container behind it.
      {"a trailer naming less than a sector before the end",
       {{20000, BigEndian64(30100) + std::string(10092, '\0') + Signature('6', 12) +
                    std::string(124, '\0')}},
       -99,
       ~0ull,
       0},
      {"a glued version 4 is not looked for",
       {{1000, Signature('4', 11)}, {20000, trailerTo1000}},
       -99,
       ~0ull,
       0},
      {"version 2 magic at byte 100", {{100, "TWL2"}, {600, "x"}}, 0, 100, 2},
      {"a signature that runs past the block", {{500, Signature('6', 12)}}, -99, ~0ull, 0},
      {"nothing at all", {{0, std::string(30000, 'n')}}, -99, ~0ull, 0},
      {"an empty file", {{0, ""}}, -99, ~0ull, 0},
  };
  // Each case gets its own file, so bytes written for one case cannot show up in the next.
  int index = 0;
  for (const Case& c : cases) {
    std::string path = environment_.Path("case" + std::to_string(index++) + ".twly");
    for (const auto& [offset, bytes] : c.pieces) WriteAt(path, offset, bytes);
    Found found = Detect(path);
    EXPECT_EQ(found.status, c.status) << c.what;
    EXPECT_EQ(found.offset, c.offset) << c.what;
    EXPECT_EQ(found.version, c.version) << c.what;
  }
}

TEST_F(DetectionTest, ReadsDevicesThroughTheDriverWithoutTheTrailerPass) {
  std::string withHeader = environment_.Path("with.img");
  std::string glued = environment_.Path("glued.img");
  WriteAt(withHeader, 0, Signature('6', 11) + std::string(8192, 'd'));
  WriteAt(glued, 1000, Signature('6', 11));
  WriteAt(glued, 20000, BigEndian64(1000) + std::string(10232, '\0'));
  // Each line maps a device name to its backing file, with tabs between the fields.
  WriteAt(environment_.devicesPath(), 0,
          "device\t\\Device\\Harddisk1\\Partition1\t" + withHeader + "\n" +
              "device\t\\Device\\Harddisk1\\Partition2\t" + glued + "\n");
  Found found = Detect("\\Device\\Harddisk1\\Partition1");
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.version, 6);
  EXPECT_EQ(found.offset, 0u);
  // The glued image reached as a device is not found, because devices get no trailer pass. The
  // same image opened by its path is found at 1000.
  EXPECT_EQ(Detect("\\Device\\Harddisk1\\Partition2").status, -99);
  EXPECT_EQ(Detect(glued).offset, 1000u) << "the same bytes as a file are found";
}

TEST_F(DetectionTest, RefusesMissingArgumentsAndOverlongPaths) {
  // An empty path, a path of 301 characters and a null for any of the three arguments all answer
  // 90.
  EXPECT_EQ(Detect("").status, 90);
  EXPECT_EQ(Detect("/" + std::string(300, 'p')).status, 90);
  uint64_t offset = 0;
  int32_t version = 0;
  EXPECT_EQ(TheEngine().TWLTryFindVolumeOffset(nullptr, &offset, &version), 90);
  EXPECT_EQ(TheEngine().TWLTryFindVolumeOffset("/x", nullptr, &version), 90);
  EXPECT_EQ(TheEngine().TWLTryFindVolumeOffset("/x", &offset, nullptr), 90);
}

TEST_F(DetectionTest, NeedsTheDriverEvenForOrdinaryFiles) {
  std::string path = environment_.Path("plain.twly");
  WriteAt(path, 0, Signature('6', 12));
  ASSERT_EQ(standIn_->Stop(), 0);
  Found found = Detect(path);
  EXPECT_EQ(found.status, 17);
  EXPECT_EQ(TheEngine().GetDriverStatus(), 17);
  EXPECT_EQ(TheEngine().GetDriverVersion(), 0);
  EXPECT_EQ(TheEngine().GetNumProcessors(), 0);
  EXPECT_EQ(TheEngine().TWLIsDevicePresent("\\Device\\Harddisk0\\Partition1"), 0);
}

TEST_F(DetectionTest, SystemQueriesAnswerThroughTheDriver) {
  EXPECT_EQ(TheEngine().GetDriverStatus(), 0);
  EXPECT_GT(TheEngine().GetDriverVersion(), 6416);
  EXPECT_GT(TheEngine().GetNumProcessors(), 0);
  EXPECT_EQ(TheEngine().IsSystemSupported(), 1);
  uint64_t size = 0;
  int32_t removable = 0;
  char letter = 0;
  uint8_t type = 0;
  // The complete calls answer 4400 and 4401. A null out-pointer is answered with 90 instead.
  EXPECT_EQ(TheEngine().TWLResolveSymlink(9, 0, &size, &removable, &letter, &type), 4400);
  EXPECT_EQ(TheEngine().TWLResolveSymlink(9, 1, nullptr, &removable, &letter, &type), 90);
  EXPECT_EQ(TheEngine().TWLResolveSymlinkVista(9, &size, &removable, nullptr, &type), 90);
  EXPECT_EQ(TheEngine().TWLResolveSymlinkVista(9, &size, &removable, &letter, &type), 4401);
}

class AesSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(TheEngine().library, nullptr); }

  std::string FlagsFile() const {
    return environment_.root() + "/config/Tarnwillow/Services/TWLE19/TarnwillowVespFlags";
  }

  // What a freshly loaded library answers: this test program run again, loading util.so
  // anew, reports the export's answer as its exit status.
  int FreshAnswer(const char* function) const {
    char buffer[4096];
    // readlink does not end the buffer with a null byte, so the command uses the length it
    // returns.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return -1000;
    std::string command = "VESP_REPORT_EXPORT=" + std::string(function) + " '" +
                          std::string(buffer, static_cast<size_t>(n)) +
                          "' --gtest_filter=FreshLoad.ReportsAnExportsAnswer >/dev/null 2>&1";
    // The child runs only FreshLoad.ReportsAnExportsAnswer, with VESP_REPORT_EXPORT naming the
    // export. It exits with 100 plus the answer, and subtracting 100 gives the answer back: exit
    // 101 means 1. -1000 stands for a child that could not be started or did not exit normally.
    int status = std::system(command.c_str());
    if (!WIFEXITED(status)) return -1000;
    return WEXITSTATUS(status) - 100;
  }

  testing::TempEnvironment environment_;
};

TEST_F(AesSwitchTest, TheSwitchTakesEffectAtTheNextLoadAndKeepsOtherBits) {
  // hardware and before come from the library already loaded in this process.
  int hardware = TheEngine().TWLIsAesNiHardwarePresent();
  int before = TheEngine().TWLIsAesNiEnabled();
  EXPECT_EQ(FreshAnswer("TWLIsAesNiEnabled"), hardware) << "no flags: enabled when present";
  EXPECT_EQ(FreshAnswer("TWLIsAesNiHardwarePresent"), hardware);

  WriteAt(environment_.Path("seed"), 0, "");
  std::filesystem::create_directories(std::filesystem::path(FlagsFile()).parent_path());
  // Starting from 0xf0, switching off sets bit 0 to give 0xf1, and the other bits are kept. A
  // nonzero argument (7) clears bit 0 again, giving 0xf0.
  WriteAt(FlagsFile(), 0, "dword:000000f0\n");
  EXPECT_EQ(TheEngine().TWLEnDisableNiSupport(0), 0);
  EXPECT_EQ(ReadAt(FlagsFile(), 0, 100), "dword:000000f1\n");
  // This process was loaded before the flag was written, so it keeps its answer; only a new load
  // sees the change.
  EXPECT_EQ(TheEngine().TWLIsAesNiEnabled(), before) << "this process keeps its answer";
  EXPECT_EQ(FreshAnswer("TWLIsAesNiEnabled"), 0);
  EXPECT_EQ(FreshAnswer("TWLIsAesNiHardwarePresent"), hardware);

  EXPECT_EQ(TheEngine().TWLEnDisableNiSupport(7), 0);
  EXPECT_EQ(ReadAt(FlagsFile(), 0, 100), "dword:000000f0\n");
  EXPECT_EQ(FreshAnswer("TWLIsAesNiEnabled"), hardware);
}

TEST_F(AesSwitchTest, AFlagWordThatCannotBeWrittenIsMinus99) {
  // A plain file where the config folder must go makes the flag write fail with -99.
  WriteAt(environment_.root() + "/config/Tarnwillow", 0, "a file where the folder goes");
  EXPECT_EQ(TheEngine().TWLEnDisableNiSupport(0), -99);
}

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(TheEngine().library, nullptr);
    if (geteuid() != 0) GTEST_SKIP() << "installing the driver needs administrator rights";
  }
  void TearDown() override {
    // A nonzero unload stops the service and removes its record, as the test below checks.
    int32_t unload = 1;
    if (geteuid() == 0) TheEngine().TWLCloseDriver(&unload);
    // Anything a failed test left running is ended through its own socket.
    int32_t status = TheEngine().GetDriverStatus();
    if (status == 0) {
      TheEngine().TWLOpenDriver(driver_.c_str());
      TheEngine().TWLCloseDriver(&unload);
    }
  }

  std::string ServiceRecord() const {
    return environment_.root() + "/config/Tarnwillow/Services/TarnwillowX/ImagePath";
  }

  testing::TempEnvironment environment_;
  std::string driver_ = testing::BinaryDir() + "/twldriver";
};

TEST_F(ServiceControlTest, InstallsStartsStopsAndRemovesTheStandIn) {
  int32_t keep = 0, unload = 1;
  // Closing with nothing open answers 0; status 17 means no driver answers.
  EXPECT_EQ(TheEngine().TWLCloseDriver(&keep), 0) << "nothing open yet";
  EXPECT_EQ(TheEngine().GetDriverStatus(), 17);

  ASSERT_EQ(TheEngine().TWLOpenDriver(driver_.c_str()), 0);
  EXPECT_EQ(TheEngine().GetDriverStatus(), 0);
  // The service record holds the driver path that was passed in.
  EXPECT_EQ(ReadAt(ServiceRecord(), 0, 4096), driver_);
  EXPECT_EQ(TheEngine().TWLOpenDriver(driver_.c_str()), 0) << "installed and running already";

  // keep set to 0 closes this connection and leaves the service running.
  EXPECT_EQ(TheEngine().TWLCloseDriver(&keep), 0);
  EXPECT_EQ(TheEngine().GetDriverStatus(), 0) << "the service keeps running";

  ASSERT_EQ(TheEngine().TWLOpenDriver(nullptr), 0) << "no path: the stand-in beside the engine";
  EXPECT_EQ(TheEngine().TWLCloseDriver(&unload), 0);
  EXPECT_EQ(TheEngine().GetDriverStatus(), 17) << "stopped";
  EXPECT_FALSE(testing::PathExists(ServiceRecord())) << "and removed";
  EXPECT_FALSE(testing::PathExists(environment_.socketPath()));
  // A null unload pointer is answered with 90.
  EXPECT_EQ(TheEngine().TWLCloseDriver(nullptr), 90);
}

TEST_F(ServiceControlTest, APathThatNamesNoDriverIs82) {
  std::string writable = environment_.Path("twldriver-copy");
  std::filesystem::copy_file(driver_, writable);
  chmod(writable.c_str(), 0777);
  // The refused paths are: one that does not exist, a folder, a copy anyone can write to (mode
  // 0777), and a relative path. Each is answered with 82, leaves no record and starts nothing.
  const std::string refused[] = {"/nonexistent/twldriver", environment_.root(), writable,
                                 "relative/twldriver"};
  for (const std::string& path : refused) {
    EXPECT_EQ(TheEngine().TWLOpenDriver(path.c_str()), 82) << path;
    EXPECT_EQ(TheEngine().GetDriverStatus(), 17) << path;
    EXPECT_FALSE(testing::PathExists(ServiceRecord())) << path;
  }
  // A path over the length limit is answered with 90, not 82.
  EXPECT_EQ(TheEngine().TWLOpenDriver(("/" + std::string(300, 'd')).c_str()), 90);
  int32_t keep = 0;
  EXPECT_EQ(TheEngine().TWLCloseDriver(&keep), 0) << "no object is left after a failed load";
}

// Only in the program run by FreshAnswer: exits with 100 + the answer of one export.
TEST(FreshLoad, ReportsAnExportsAnswer) {
  const char* function = std::getenv("VESP_REPORT_EXPORT");
  if (function == nullptr) GTEST_SKIP() << "run by the AES switch tests";
  const Engine& engine = TheEngine();
  // Exit code 99 means the library did not load and 98 means an unknown export name. std::_Exit
  // skips destructors and exit handlers, so the exit status carries only the answer.
  if (engine.library == nullptr) std::_Exit(99);
  std::string name(function);
  if (name == "TWLIsAesNiEnabled") std::_Exit(100 + engine.TWLIsAesNiEnabled());
  if (name == "TWLIsAesNiHardwarePresent") std::_Exit(100 + engine.TWLIsAesNiHardwarePresent());
  std::_Exit(98);
}

// The administrator rule, run as an unprivileged user: CI runs as root, so the test
// program runs this part again under setpriv.
TEST(UnprivilegedUser, GetsTheAdministratorStatuses) {
  if (geteuid() == 0) {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    ASSERT_GT(n, 0);
    // The build folder may be closed to other users: the unprivileged run gets copies of
    // the program, the library and the stand-in in a folder it can read.
    char pattern[] = "/tmp/vesp-nobody-XXXXXX";
    // The folder and its bin folder are given mode 0755 so that user 65534 can enter them.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string folder = pattern;
    std::filesystem::create_directories(folder + "/bin");
    for (const std::string& name : {std::string("util.so"), std::string("twldriver")}) {
      std::filesystem::copy_file(testing::BinaryDir() + "/" + name, folder + "/bin/" + name);
    }
    std::filesystem::copy_file(std::string(buffer, static_cast<size_t>(n)), folder + "/bin/test");
    for (const char* path : {"", "/bin"}) chmod((folder + path).c_str(), 0755);
    // setpriv runs the copied program as uid and gid 65534 with no extra groups, with
    // VESP_BINARY_DIR pointing at the copy, and only the UnprivilegedUser tests selected. The
    // child takes the other branch of this test.
    std::string command = "VESP_BINARY_DIR='" + folder +
                          "' setpriv --reuid=65534 --regid=65534 --clear-groups '" + folder +
                          "/bin/test' --gtest_filter=UnprivilegedUser.* >/dev/null 2>&1";
    int status = std::system(command.c_str());
    std::error_code ignored;
    // The folder is removed before the assertions, so a failing assertion cannot leave it behind.
    std::filesystem::remove_all(folder, ignored);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged run failed";
    return;
  }
  testing::TempEnvironment environment;
  ASSERT_NE(TheEngine().library, nullptr);
  int32_t unload = 1;
  // Without root: the admin query answers -99, opening and closing the driver answer 80, nothing
  // is started, and the AES switch still answers 0.
  EXPECT_EQ(TheEngine().CurrentUserIsAdmin(), -99);
  EXPECT_EQ(TheEngine().TWLOpenDriver((testing::BinaryDir() + "/twldriver").c_str()), 80);
  EXPECT_EQ(TheEngine().TWLCloseDriver(&unload), 80);
  EXPECT_EQ(TheEngine().GetDriverStatus(), 17) << "nothing was started";
  EXPECT_EQ(TheEngine().TWLEnDisableNiSupport(0), 0) << "the switch needs no elevation";
}

TEST(AdministratorQuery, RootCountsAsAdministrator) {
  ASSERT_NE(TheEngine().library, nullptr);
  // Only an effective uid of 0 counts as administrator.
  EXPECT_EQ(TheEngine().CurrentUserIsAdmin(), geteuid() == 0 ? 0 : -99);
}

}  // namespace
}  // namespace vesp::driver
