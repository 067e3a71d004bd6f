// Stale, closed and foreign handles are refused by every export with its failure result,
// and never reach a volume, file or record.
#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/fsapi/testing/export_helpers.h"
#include "raw_engine/fsapi/testing/mounted_image.h"
#include "raw_engine/fsapi/volume_registry.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vesp::testing;

namespace {

// Calls every volume-taking export with `v` and expects each failure result.
void ExpectVolumeRefused(TWLVolumeHandle v) {
  char label[12] = "unchanged";
  TWLGetVolumeLabelA(v, label);
  EXPECT_EQ(label[0], 0);
  char16_t wideLabel[12] = u"unchanged";
  TWLGetVolumeLabelW(v, wideLabel);
  EXPECT_EQ(wideLabel[0], 0);
  EXPECT_EQ(TWLGetVolumeFreeSpace(v), 0u);
  EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TWLRefreshFileSysInfo(v), 0);
  uint32_t freeClusters = 7, nextFree = 7;
  EXPECT_EQ(TWLGetFileSysParam(v, &freeClusters, &nextFree), 0);
  EXPECT_EQ(freeClusters, 7u);
  uint8_t sector[512];
  EXPECT_EQ(TWLGetRawSectors(v, 0, 1, sector, sizeof sector), 0u);
  EXPECT_EQ(TWLSetRawSectors(v, 0, 1, sector, sizeof sector), 0u);
  EXPECT_EQ(TWLFileOpenA(v, "a.txt", TWL_OPEN_WRITE), TWL_INVALID_FILE);
  EXPECT_EQ(TWLFileOpenW(v, u"a.txt", TWL_OPEN_WRITE), TWL_INVALID_FILE);
  EXPECT_EQ(TWLFileDeleteA(v, "a.txt"), 0);
  EXPECT_EQ(TWLMakeDirectoryA(v, "d"), 0);
  EXPECT_EQ(TWLRemoveDirectoryW(v, u"d"), 0);
  EXPECT_EQ(TWLRenameA(v, "a", "b"), 0);
  EXPECT_EQ(TWLMoveW(v, u"a", u"b"), 0);
  EXPECT_EQ(TWLFileGetAttrA(v, "a"), 0xFF);
  TWLFileSetAttrA(v, "a", 1);
  TWLDateTime when{};
  TWLFileGetDateTimeA(v, "a", 0, &when);
  TWLFileSetDateTimeW(v, u"a", 0, &when);
  EXPECT_EQ(TWLFileGetSizeA(v, "a"), 0xFFFFFFFFu);
  // A search on no volume is a search that finds nothing, and it can be closed.
  TWLFindData* find = TWLFindFirstExA(v, "", "*", 1);
  ASSERT_NE(find, nullptr);
  EXPECT_EQ(+find->status, TWL_FIND_NO_MORE);
  TWLFindNext(find);
  EXPECT_EQ(+find->status, TWL_FIND_NO_MORE);
  TWLFindClose(find);
}

void ExpectFileRefused(TWLFileHandle f) {
  char buffer[16] = {};
  EXPECT_EQ(TWLFileRead(f, buffer, sizeof buffer), 0u);
  EXPECT_EQ(TWLFileWrite(f, buffer, sizeof buffer), 0u);
  EXPECT_EQ(TWLFileSeek(f, 0, 0), 0u);
  EXPECT_EQ(TWLFileTruncate(f), 0);
  TWLFileClose(f);
}

class HandleValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = std::make_unique<FatImage>(folder_.Path(), 12, 1024);
    ASSERT_TRUE(image_->PutFile("a.txt", "content"));
  }
  vesp::fat_testing::TempDir folder_;
  std::unique_ptr<FatImage> image_;
};

TEST_F(HandleValidation, NoneAndMadeUpVolumeHandlesAreRefused) {
  for (TWLVolumeHandle v : {TWL_INVALID_VOLUME, 0, 1, 0x12345678, INT32_MIN}) {
    SCOPED_TRACE(v);
    ExpectVolumeRefused(v);
  }
  VespRawDetail::UnregisterVolume(TWL_INVALID_VOLUME);
  VespRawDetail::UnregisterVolume(0x12345678);
}

TEST_F(HandleValidation, ClosedVolumeHandleIsRefusedEvenWhenAnotherVolumeIsOpen) {
  TWLVolumeHandle stale;
  {
    MountedImage first(*image_);
    stale = first.handle();
    first.Unmount();
  }
  MountedImage second(*image_);
  ASSERT_NE(second.handle(), stale);
  ExpectVolumeRefused(stale);
  EXPECT_EQ(TWLFileGetSizeA(second.handle(), "a.txt"), 7u);  // the open one is untouched
}

TEST_F(HandleValidation, FileHandlesAreNotVolumeHandlesAndTheOtherWayRound) {
  MountedImage mounted(*image_);
  const TWLFileHandle f = TWLFileOpenA(mounted.handle(), "a.txt", TWL_OPEN_READ);
  ASSERT_NE(f, TWL_INVALID_FILE);
  ExpectVolumeRefused(f);
  char buffer[4];
  EXPECT_EQ(TWLFileRead(mounted.handle(), buffer, 4), 0u);
  EXPECT_EQ(TWLFileRead(f, buffer, 4), 4u);  // still open and at its place
  TWLFileClose(f);
}

TEST_F(HandleValidation, ClosedAndMadeUpFileHandlesAreRefused) {
  MountedImage mounted(*image_);
  const TWLFileHandle f = TWLFileOpenA(mounted.handle(), "a.txt", TWL_OPEN_READ);
  ASSERT_NE(f, TWL_INVALID_FILE);
  TWLFileClose(f);
  for (TWLFileHandle bad : {f, TWL_INVALID_FILE, 0, f + 1, 0x7FFFFFFF}) {
    SCOPED_TRACE(bad);
    ExpectFileRefused(bad);
  }
  // A new file does not revive the old handle.
  const TWLFileHandle g = TWLFileOpenA(mounted.handle(), "a.txt", TWL_OPEN_READ);
  ASSERT_NE(g, TWL_INVALID_FILE);
  EXPECT_NE(g, f);
  ExpectFileRefused(f);
  TWLFileClose(g);
}

TEST_F(HandleValidation, RecordsTheEngineDidNotHandOutAreLeftAlone) {
  MountedImage mounted(*image_);
  TWLFindData mine{};
  mine.status = TWL_FIND_ENTRY;
  TWLFindNext(&mine);
  TWLFindClose(&mine);
  EXPECT_EQ(+mine.status, TWL_FIND_ENTRY);
  TWLFindNext(nullptr);
  TWLFindClose(nullptr);

  // A copy of a real record is not the record; a record whose id was overwritten is
  // not advanced.
  TWLFindData* find = TWLFindFirstA(mounted.handle(), "");
  ASSERT_NE(find, nullptr);
  ASSERT_EQ(+find->status, TWL_FIND_ENTRY);
  TWLFindData copy = *find;
  TWLFindNext(&copy);
  EXPECT_EQ(std::memcmp(&copy, find, sizeof copy), 0);
  const uint32_t id = find->findId;
  find->findId = id + 1;
  TWLFindNext(find);
  EXPECT_EQ(FieldUtf8(find->displayName), "a.txt");
  find->findId = id;
  TWLFindNext(find);
  EXPECT_EQ(+find->status, TWL_FIND_NO_MORE);
  TWLFindClose(find);
  TWLFindClose(find);  // closing twice is refused quietly
}

}  // namespace
