// The volume functions over mkfs.fat images, checked against the image bytes and mtools.
#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/fsapi/testing/export_helpers.h"
#include "raw_engine/fsapi/testing/mounted_image.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vesp::testing;

namespace {

TEST(VolumeExports, LabelIsReadInBothFormsAndEmptyWithoutALabelEntry) {
  vesp::fat_testing::TempDir folder;
  FatImage image(folder.Path(), 16, 16384);
  {
    MountedImage mounted(image);
    char label[12];
    // Filled with 'x' so the check proves the export wrote the zero itself.
    std::memset(label, 'x', sizeof label);
    TWLGetVolumeLabelA(mounted.handle(), label);
    EXPECT_EQ(label[0], 0);
  }
  // The first mount's scope has already ended, so its write-back on unmount is done before mtools
  // sets the label and cannot overwrite it.
  ASSERT_TRUE(image.SetLabel("VESP DATA"));
  MountedImage mounted(image);
  char label[12] = {};
  TWLGetVolumeLabelA(mounted.handle(), label);
  EXPECT_STREQ(label, "VESP DATA");
  char16_t wide[12] = {};
  TWLGetVolumeLabelW(mounted.handle(), wide);
  EXPECT_EQ(Utf8(wide), "VESP DATA");
}

TEST(VolumeExports, FreeSpaceAgreesWithMtoolsOnEveryFatType) {
  struct Case {
    int bits;
    uint32_t kib;
    std::vector<std::string> mkfs;
  };
  for (const Case& c :
       {Case{12, 2048, {}}, Case{16, 4096, {"-s", "1"}}, Case{32, 40960, {"-s", "1"}}}) {
    SCOPED_TRACE(c.bits);
    vesp::fat_testing::TempDir folder;
    FatImage image(folder.Path(), c.bits, c.kib, c.mkfs);
    // The file makes free space smaller than an empty image's, so both counts must include its
    // clusters.
    ASSERT_TRUE(image.PutFile("some.bin", std::string(10000, 's')));
    const uint64_t expected = ToolFreeBytes(image.path());
    MountedImage mounted(image);
    // Only FAT32 has FSInfo values, so only there does TWLGetFileSysParam succeed, null
    // out-pointers included.
    if (c.bits == 32) {
      uint32_t freeClusters = 0, nextFree = 0;
      EXPECT_TRUE(TWLGetFileSysParam(mounted.handle(), &freeClusters, &nextFree));
      EXPECT_TRUE(TWLGetFileSysParam(mounted.handle(), nullptr, nullptr));
      EXPECT_TRUE(TWLRefreshFileSysInfo(mounted.handle()));
    } else {
      EXPECT_FALSE(TWLGetFileSysParam(mounted.handle(), nullptr, nullptr));
    }
    EXPECT_EQ(TWLGetVolumeFreeSpace(mounted.handle()), expected);
  }
}

TEST(VolumeExports, RawSectorsReadAndWriteTheImageBytes) {
  vesp::fat_testing::TempDir folder;
  FatImage image(folder.Path(), 12, 1024);
  const std::vector<uint8_t> bytes = image.Bytes();
  {
    MountedImage mounted(image);
    const TWLVolumeHandle v = mounted.handle();
    std::vector<uint8_t> buffer(1024, 0xAA);
    // Two sectors are 1024 bytes, but the limit is 700, so exactly 700 come back and byte 700
    // keeps its 0xAA.
    EXPECT_EQ(TWLGetRawSectors(v, 0, 2, buffer.data(), 700), 700u);
    EXPECT_EQ(std::memcmp(buffer.data(), bytes.data(), 700), 0);
    EXPECT_EQ(buffer[700], 0xAA);  // nothing past the limit
    const uint32_t sectors = uint32_t(bytes.size() / 512);
    // A sector number equal to the count is one past the last sector and fails with a disk I/O
    // error.
    EXPECT_EQ(TWLGetRawSectors(v, sectors, 1, buffer.data(), 512), 0u);
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_DISK_IO);
    EXPECT_EQ(TWLGetRawSectors(v, 0xFFFFFFFFu, 2, buffer.data(), 1024), 0u);

    std::vector<uint8_t> pattern(512);
    // Byte i holds i*3 mod 256, so byte 5 is 15.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 3);
    EXPECT_EQ(TWLSetRawSectors(v, sectors - 1, 1, pattern.data(), 512), 512u);
    EXPECT_EQ(TWLGetRawSectors(v, sectors - 1, 1, buffer.data(), 512), 512u);
    EXPECT_EQ(std::memcmp(buffer.data(), pattern.data(), 512), 0);
    // Writes the memory bytes back into the file before the file is read below.
    mounted.Unmount();
  }
  const std::vector<uint8_t> after = image.Bytes();
  // Byte 5 of the last sector, read from the file, shows the raw write reached the image: 5*3 =
  // 15.
  EXPECT_EQ(after[after.size() - 512 + 5], uint8_t(15));
}

}  // namespace
