// What the FAT layer says when an operation fails: the cause where it was found (a full
// folder, a missing folder, a full volume, a read-only volume, a failed sector), and the
// code the exports make of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "raw_engine/fat/dir_entry.h"
#include "raw_engine/fat/fat_file.h"
#include "raw_engine/fat/fat_stream.h"
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/testing/mounted_image.h"
#include "raw_engine/fat/testing/tree_listing.h"
#include "raw_engine/fat/volume_ops.h"
#include "raw_engine/fsapi/exported_codes.h"

using namespace VespRawDetail;
using namespace vesp::fat_testing;
using vesp::platform::StoreLe32;

namespace {

// Fills `folder` (a subfolder) with short entries of empty files behind its "." and ".."
// until `used` of its 65,536 slots are taken: written as one run of folder bytes, which
// is how a folder of that size can be had in a test.
void FillFolderSlots(FatVolume& volume, const std::u16string& folder, uint32_t used) {
  const uint32_t cluster = FolderCluster(volume, folder);
  ASSERT_NE(cluster, 0u);
  std::vector<uint8_t> slots(size_t(used - 2) * kEntryBytes, 0);
  for (uint32_t i = 0; i < used - 2; ++i) {
    uint8_t* slot = slots.data() + size_t(i) * kEntryBytes;
    const std::string name =
        "F" + std::string(7 - std::to_string(i).size(), '0') + std::to_string(i) + "TXT";
    std::copy(name.begin(), name.end(), slot);
    slot[entry_field::kAttr] = kAttrArchive;
  }
  auto stream = OpenClusterStream(volume, 3, cluster);
  stream->SetPosition(2 * kEntryBytes);
  ASSERT_TRUE(stream->Write(slots.data(), uint32_t(slots.size())));
}

struct CauseCase {
  const char* name;
  std::vector<std::string> format;
  uint64_t bytes;
  bool readOnly;
  // Brings the volume to the point of the failure (optional).
  std::function<void(FatVolume&)> prepare;
  // The failing step.
  std::function<bool(FatVolume&)> fail;
  int32_t cause;
  int32_t exported;
  // Entries mtools must list in "big" afterwards; 0: checked by fsck.fat instead, whose
  // check of names in a folder grows with the square of their number.
  size_t bigFolderEntries = 0;
};

bool Create(FatVolume& v, const std::u16string& path) {
  return OpenFileStream(v, path, 6) != nullptr;
}

// Every slot of the fixed root (mkfs.fat rounds the count it is given up to whole
// clusters) taken by a short name.
void FillRoot(FatVolume& v) {
  for (uint32_t i = 0; i < v.Geometry().rootEntries; ++i)
    ASSERT_TRUE(Create(v, Utf16("F" + std::to_string(i)))) << i;
}

const std::vector<CauseCase>& CauseCases() {
  static const std::vector<CauseCase> cases = {
      {"AFullFixedRootIsAFullFolder",
       {"-F", "16", "-r", "112"},
       20u << 20,
       false,
       FillRoot,
       [](FatVolume& v) { return Create(v, u"ONE.MORE"); },
       kFatFolderFull,
       TWL_ERROR_DISK_IO},
      {"AFolderOnAFullFixedRootIsAFullFolder",
       {"-F", "16", "-r", "112"},
       20u << 20,
       false,
       FillRoot,
       [](FatVolume& v) { return MakeFolder(v, u"more"); },
       kFatFolderFull,
       TWL_ERROR_DISK_IO},
      {"AFolderOf65536EntriesIsAFullFolder",
       {"-F", "16", "-s", "1"},
       16u << 20,
       false,
       [](FatVolume& v) {
         ASSERT_TRUE(MakeFolder(v, u"big"));
         FillFolderSlots(v, u"big", 65535);
         ASSERT_TRUE(Create(v, u"big\\LAST.TXT")) << "the last slot still takes an entry";
       },
       [](FatVolume& v) { return Create(v, u"big\\ONE.TXT"); },
       kFatFolderFull,
       TWL_ERROR_DISK_IO,
       65534},
      {"ALongNameWithoutRoomForItsSlotsIsAFullFolder",
       {"-F", "16", "-s", "1"},
       16u << 20,
       false,
       [](FatVolume& v) {
         ASSERT_TRUE(MakeFolder(v, u"big"));
         FillFolderSlots(v, u"big", 65534);
       },
       [](FatVolume& v) { return MakeFolder(v, u"big\\a long folder name"); },
       kFatFolderFull,
       TWL_ERROR_DISK_IO,
       65532},
      {"AFolderInAMissingFolderHasNoParent",
       {"-F", "12"},
       2u << 20,
       false,
       nullptr,
       [](FatVolume& v) { return MakeFolder(v, u"NOSUCH\\SUB"); },
       kFatFolderMissing,
       TWL_ERROR_INVALID_NAME},
      {"AFileBelowAFileHasNoParent",
       {"-F", "12"},
       2u << 20,
       false,
       [](FatVolume& v) { ASSERT_TRUE(Create(v, u"plain.txt")); },
       [](FatVolume& v) { return Create(v, u"plain.txt\\inner.txt"); },
       kFatFolderMissing,
       TWL_ERROR_INVALID_NAME},
      {"AFolderThatCannotGrowOnAFullVolumeIsAFullVolume",
       {"-F", "12", "-s", "1"},
       1u << 20,
       false,
       [](FatVolume& v) {
         ASSERT_TRUE(MakeFolder(v, u"dir"));
         // "." and ".." and 14 short names fill the folder's one 512-byte cluster.
         for (int i = 0; i < 14; ++i) ASSERT_TRUE(Create(v, Utf16("dir\\F" + std::to_string(i))));
         auto fill = OpenFileStream(v, u"fill.bin", 6);
         ASSERT_TRUE(fill);
         const std::vector<uint8_t> chunk(64 * 1024, 0x5A);
         while (fill->Write(chunk.data(), uint32_t(chunk.size()))) {}
         ASSERT_EQ(v.LastError(), kFatVolumeFull);
       },
       [](FatVolume& v) { return Create(v, u"dir\\ONE.MORE"); },
       kFatVolumeFull,
       TWL_ERROR_VOLUME_FULL},
      {"ANewFileOnAReadOnlyVolume",
       {"-F", "16", "-s", "1"},
       8u << 20,
       true,
       nullptr,
       [](FatVolume& v) { return Create(v, u"new.txt"); },
       kFatReadOnly,
       TWL_ERROR_DISK_IO},
      // The browser shows the code's text: the destination is no folder the entry may
      // go to.
      {"AFolderMovedIntoItsOwnTree",
       {"-F", "12", "-s", "1"},
       2u << 20,
       false,
       [](FatVolume& v) {
         ASSERT_TRUE(MakeFolder(v, u"a"));
         ASSERT_TRUE(MakeFolder(v, u"a\\b"));
       },
       [](FatVolume& v) { return MoveEntry(v, u"a", u"a\\b"); },
       kFatInvalidName,
       TWL_ERROR_INVALID_NAME},
      {"AFolderMovedIntoItself",
       {"-F", "32", "-s", "1"},
       40u << 20,
       false,
       [](FatVolume& v) { ASSERT_TRUE(MakeFolder(v, u"a")); },
       [](FatVolume& v) { return MoveEntry(v, u"a", u"a"); },
       kFatInvalidName,
       TWL_ERROR_INVALID_NAME},
      {"ANewFolderOnAReadOnlyVolume",
       {"-F", "32", "-s", "1"},
       40u << 20,
       true,
       nullptr,
       [](FatVolume& v) { return MakeFolder(v, u"dir"); },
       kFatReadOnly,
       TWL_ERROR_DISK_IO},
  };
  return cases;
}

class FailureCauses : public ::testing::TestWithParam<size_t> {};

TEST_P(FailureCauses, NameWhatWentWrong) {
  const CauseCase& c = CauseCases()[GetParam()];
  TempDir dir;
  std::vector<uint8_t> image = MkfsImage(dir, c.bytes, c.format);
  ASSERT_FALSE(image.empty());
  MountedImage m;
  if (c.prepare && c.readOnly) {
    ASSERT_TRUE(m.Mount(image));
    c.prepare(m.Volume());
    if (HasFatalFailure()) return;
    m.Unmount();
    image = m.Image();
  }
  ASSERT_TRUE(m.Mount(image, c.readOnly));
  if (c.prepare && !c.readOnly) c.prepare(m.Volume());
  if (HasFatalFailure()) return;
  EXPECT_FALSE(c.fail(m.Volume()));
  EXPECT_EQ(m.Volume().LastError(), c.cause);
  EXPECT_EQ(ExportedCode(m.Volume().LastError()), c.exported);
  if (c.readOnly) return;
  const std::string path = dir.File("after.img");
  ASSERT_TRUE(m.Save(path, false));
  if (c.bigFolderEntries != 0) {
    const std::string listing = Mdir(path, "/big").output;
    EXPECT_EQ(size_t(std::count(listing.begin(), listing.end(), '\n')), c.bigFolderEntries);
    return;
  }
  std::string report;
  EXPECT_TRUE(FsckClean(path, &report)) << report;
}

INSTANTIATE_TEST_SUITE_P(Cases, FailureCauses, ::testing::Range<size_t>(0, CauseCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(CauseCases()[info.param].name);
                         });

TEST(FailureCauses, AFailedSectorWriteIsAnIoErrorAndASuccessKeepsTheCodeBefore) {
  TempDir dir;
  MemorySectorSource inner(MkfsImage(dir, 8u << 20, {"-F", "16", "-s", "1"}));
  FaultInjectingSource faulty(inner);
  MountRefusal why;
  auto volume = MountFatVolume(&faulty, &why);
  ASSERT_TRUE(volume) << why.cause << " " << GeometryRuleName(why.rule);
  faulty.FailWrite(1, true);
  EXPECT_FALSE(MakeFolder(*volume, u"dir"));
  EXPECT_EQ(volume->LastError(), kFatIoError);
  faulty.Heal();
  // A creation that succeeds leaves the last error as the failure before it left it.
  EXPECT_TRUE(MakeFolder(*volume, u"dir")) << volume->LastError();
  EXPECT_EQ(volume->LastError(), kFatIoError);
  // Each call's own cause is told apart from that code: none for the success, and a later
  // failure's own cause, not the one before it.
  EXPECT_EQ(volume->CallCause(), kFatOk);
  EXPECT_FALSE(MakeFolder(*volume, u"dir"));
  EXPECT_EQ(volume->CallCause(), kFatNameExists);
  EXPECT_TRUE(LookupPath(*volume, u"missing").IsEmpty());
  EXPECT_EQ(volume->CallCause(), kFatNotFound);
  EXPECT_FALSE(LookupPath(*volume, u"dir").IsEmpty());
  EXPECT_EQ(volume->CallCause(), kFatOk);
  EXPECT_EQ(volume->LastError(), kFatNotFound);
}

}  // namespace
