// The file operations through util.so as a binder calls them, with the real stand-in: an
// expandable copy, the drive test (also behind CreateNewVolumeQuick's expandable check),
// a glue, a header backup and restore, a partition image, the speed test and the limits.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/testing/file_facts.h"
#include "driver_engine/testing/test_environment.h"

namespace vesp::driver {
namespace {

using testing::DataMap;
using testing::FileBytes;
using testing::TempEnvironment;
using testing::WriteAt;

// Holds one function pointer per export named by TWL_ENGINE_EXPORTS, each of its own name##Fn
// type, plus the handle from dlopen. A field left null means that export was not bound.
struct Engine {
#define VESP_ENGINE_FIELD(result, name, params) name##Fn name = nullptr;
  TWL_ENGINE_EXPORTS(VESP_ENGINE_FIELD)
#undef VESP_ENGINE_FIELD
  void* library = nullptr;
};

// Loads util.so once, through a function-local static, and every test shares the result. RTLD_NOW
// makes unresolved symbols fail at load time, and RTLD_LOCAL keeps the library's symbols from
// resolving the test's own. If the load fails, the handle and every pointer stay null, so callers
// must check library first.
const Engine& TheEngine() {
  static Engine engine = [] {
    Engine loaded;
    loaded.library = dlopen((testing::BinaryDir() + "/util.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (loaded.library == nullptr) return loaded;
#define VESP_ENGINE_BIND(result, name, params) \
  loaded.name = reinterpret_cast<name##Fn>(dlsym(loaded.library, #name));
    // Each export is looked up by its own name as a string. A symbol the library lacks leaves only
    // that field null.
    TWL_ENGINE_EXPORTS(VESP_ENGINE_BIND)
#undef VESP_ENGINE_BIND
    return loaded;
  }();
  return engine;
}

TEST(FileOpsLibrary, EveryFileOperationAnswersThroughTheLibrary) {
  TempEnvironment env;
  testing::StandIn standIn(env);
  ASSERT_TRUE(standIn.running());
  const Engine& e = TheEngine();
  ASSERT_NE(e.library, nullptr) << dlerror();

  EXPECT_EQ(e.TWLDoesDriveSupportExpandable(env.root().c_str()), 0);
  EXPECT_EQ(e.TWLDoesDriveSupportExpandable("\\\\server\\share\\c.twl"), 93);
  EXPECT_EQ(e.TWLDoesDriveSupportExpandable(nullptr), 90);
  uint64_t sizeKB = 16384;
  const int32_t expandable = 1;
  // The same share path is refused by the expandable creation as well, with 8100, because the
  // drive test sits behind it.
  EXPECT_EQ(e.CreateNewVolumeQuick("\\\\server\\share\\c.twl", "pw", &sizeKB, nullptr,
                                   TWL_CIPHER_AES256_XTS, &expandable, 0, 0, 0, 0, 0, 0),
            8100);

  const std::string container = env.Path("c.twl");
  ASSERT_EQ(e.CreateNewVolumeQuick(container.c_str(), "pw", &sizeKB, nullptr, TWL_CIPHER_AES256_XTS,
                                   &expandable, 0, 0, 0, 0, 0, 0),
            0);
  const std::string copy = env.Path("copy.twl");
  // A null callback with zero pass values is accepted, so the copy runs without any progress
  // reports.
  ASSERT_EQ(
      e.TWLCopyExpandableVespVolume(container.c_str(), copy.c_str(), nullptr, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(DataMap(copy), DataMap(container));
  EXPECT_EQ(FileBytes(copy), FileBytes(container));

  const std::string front = env.Path("front.txt");
  WriteAt(front, 0, "a letter");
  const std::string glued = env.Path("glued.txt");
  ASSERT_EQ(e.TWLGlueFiles(front.c_str(), copy.c_str(), glued.c_str(), nullptr, 0, 0, 0, 0, 0, 0),
            0);
  uint64_t offset = 0;
  int32_t version = 0;
  // The front text is only 8 bytes, yet the volume is found at 4096. The glue therefore places the
  // container at that offset rather than straight after the text.
  ASSERT_EQ(e.TWLTryFindVolumeOffset(glued.c_str(), &offset, &version), 0);
  EXPECT_EQ(offset, 4096u);
  EXPECT_EQ(version, 6);

  const std::string backup = env.Path("c.key");
  ASSERT_EQ(e.TWLBackupKey(glued.c_str(), backup.c_str()), 0);
  // The backup is taken from the glued file, yet it equals the container's first 5632 bytes, so it
  // is read from the found offset. A backup onto the container itself is refused with 6054.
  EXPECT_EQ(FileBytes(backup), FileBytes(container).substr(0, 5632));
  EXPECT_EQ(e.TWLRestoreKey(container.c_str(), backup.c_str(), 0), 0);
  EXPECT_EQ(e.TWLBackupKey(container.c_str(), container.c_str()), 6054);

  const std::string image = env.Path("disk.img");
  WriteAt(image, 0, "");
  ASSERT_EQ(truncate(image.c_str(), 16 << 20), 0);
  std::ofstream(env.devicesPath(), std::ios::app)
      << "device\t\\Device\\Harddisk3\\Partition2\t" << image << "\n";
  ASSERT_EQ(e.TWLFileToPartition(container.c_str(), "\\Device\\Harddisk3\\Partition2", nullptr, 0,
                                 0, 0, 0, 0, 0),
            0);
  EXPECT_EQ(FileBytes(image), FileBytes(container));

  // Only the first two rates must be positive; the other two are filled but not checked.
  uint64_t rates[4] = {};
  EXPECT_EQ(e.TWLMeasureSpeedEx(&rates[0], &rates[1], &rates[2], &rates[3]), 0);
  EXPECT_GT(rates[0], 0u);
  EXPECT_GT(rates[1], 0u);
  // 2147483648 KB is 2 TiB, and the limit is the same with and without a folder.
  EXPECT_EQ(e.GetMaxVolumeSizeInKByte(), 2147483648u);
  EXPECT_EQ(e.GetMaxVolumeSizeInKByteEx(env.root().c_str()), 2147483648u);
}

}  // namespace
}  // namespace vesp::driver
