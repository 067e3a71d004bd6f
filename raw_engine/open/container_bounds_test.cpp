// Containers whose boot sector claims more sectors than they hold, opened writable through
// the exports and written until full: the volume is served for what the container holds,
// the open says so once (last error 5), free space counts only what is there, writes past
// the end fail, and the file's size and every byte outside the volume stay as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/include/TWLRawEngine.h"
#include "raw_engine/open/testing/crafted_containers.h"

namespace {

namespace ft = vesp::fat_testing;
using vesp::testing::CraftedContainer;

TEST(ContainerBounds, WritesNeverLeaveWhatTheContainerHolds) {
  ft::TempDir dir;
  std::vector<CraftedContainer> cases;
  std::string error;
  ASSERT_TRUE(vesp::testing::MakeCraftedContainers(dir.Path(), &cases, &error)) << error;
  for (const CraftedContainer& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> before = ft::ReadWholeFile(c.path);
    int32_t openError = -1;
    const TWLVolumeHandle volume =
        VespOpenA(c.path.c_str(), c.password.c_str(), 0, 0, 0, &openError);
    ASSERT_NE(volume, TWL_INVALID_VOLUME);
    EXPECT_EQ(openError, TWL_OPEN_OK);
    EXPECT_EQ(TWLGetLastError(volume), TWL_ERROR_DISK_IO) << "the short volume is not reported";
    const uint64_t freeBytes = TWLGetVolumeFreeSpace(volume);
    EXPECT_LE(freeBytes, c.volumeEnd - c.volumeStart);

    // The last sector the boot sector claims is not there to be written.
    std::vector<uint8_t> sector(512, 0xEE);
    EXPECT_EQ(TWLSetRawSectors(volume, static_cast<uint32_t>(c.claimedSectors - 1), 1,
                               sector.data(), 512),
              0u);

    const TWLFileHandle file = TWLFileOpenA(volume, "FILL.BIN", TWL_OPEN_WRITE);
    ASSERT_NE(file, TWL_INVALID_FILE);
    const std::vector<uint8_t> chunk(64 * 1024, 0x5A);
    uint64_t written = 0;
    for (int i = 0; i < 1000; ++i) {
      if (TWLFileWrite(file, chunk.data(), static_cast<uint32_t>(chunk.size())) == 0) break;
      written += chunk.size();
    }
    EXPECT_EQ(TWLGetLastError(volume), TWL_ERROR_VOLUME_FULL);
    EXPECT_LE(written, freeBytes);
    EXPECT_GT(written, 0u);
    TWLFileClose(file);
    VespClose(volume);
    EXPECT_EQ(vesp::testing::OutsideChanges(c, before), "");

    // What was written is there when the container is opened again.
    const TWLVolumeHandle again =
        VespOpenA(c.path.c_str(), c.password.c_str(), -1, 0, 0, &openError);
    ASSERT_NE(again, TWL_INVALID_VOLUME);
    EXPECT_GE(TWLFileGetSizeA(again, "FILL.BIN"), written);
    VespClose(again);
  }
}

}  // namespace
