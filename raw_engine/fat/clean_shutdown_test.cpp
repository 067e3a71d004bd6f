// The clean-shutdown flag in FAT[1] as fsck.fat reads it, the free count of a volume left
// unclean, and a write that runs out of clusters.
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "raw_engine/fat/fat_file.h"
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/testing/mounted_image.h"
#include "raw_engine/fat/testing/tree_listing.h"
#include "raw_engine/fat/volume_ops.h"

using namespace VespRawDetail;
using namespace vesp::fat_testing;
using vesp::platform::LoadLe16;
using vesp::platform::LoadLe32;

namespace {

struct Format {
  const char* name;
  std::vector<std::string> args;
  uint64_t bytes;
  uint32_t cleanBit;  // 0: the type keeps no flag
};

void PrintTo(const Format& format, std::ostream* out) { *out << format.name; }

const Format kFormats[] = {
    {"FAT12", {"-F", "12"}, 2u << 20, 0},
    {"FAT16", {"-F", "16", "-s", "1"}, 8u << 20, 0x8000u},
    {"FAT32", {"-F", "32", "-s", "1"}, 40u << 20, 0x08000000u},
};

// FAT[1] of each FAT copy, as stored.
std::vector<uint32_t> SecondEntries(const std::vector<uint8_t>& image, int fatType) {
  const uint32_t reserved = LoadLe16(&image[14]);
  const uint32_t fats = image[16];
  const uint32_t fatSectors =
      LoadLe16(&image[22]) != 0 ? LoadLe16(&image[22]) : LoadLe32(&image[36]);
  std::vector<uint32_t> entries;
  for (uint32_t k = 0; k < fats; ++k) {
    const uint8_t* fat = &image[size_t(reserved + k * fatSectors) * 512];
    entries.push_back(fatType == 32   ? LoadLe32(fat + 4)
                      : fatType == 16 ? LoadLe16(fat + 2)
                                      : LoadLe16(fat + 1) >> 4);
  }
  return entries;
}

// fsck.fat's own count of free clusters (it counts the FAT, whatever FSInfo says).
uint64_t FsckFreeClusters(const std::string& image) {
  const ToolResult r = RunTool({"fsck.fat", "-n", image});
  std::smatch m;
  if (!std::regex_search(r.output, m, std::regex("([0-9]+)/([0-9]+) clusters"))) return ~0ull;
  return std::stoull(m[2]) - std::stoull(m[1]);
}

class CleanShutdown : public ::testing::TestWithParam<Format> {
 protected:
  void SetUp() override {
    image_ = MkfsImage(dir_, GetParam().bytes, GetParam().args);
    ASSERT_FALSE(image_.empty());
  }
  int Type() const {
    return GetParam().name[3] == '1' ? (GetParam().name[4] == '2' ? 12 : 16) : 32;
  }
  bool Clean(const std::vector<uint8_t>& image) const {
    for (uint32_t entry : SecondEntries(image, Type()))
      if ((entry & GetParam().cleanBit) != GetParam().cleanBit) return false;
    return true;
  }

  TempDir dir_;
  std::vector<uint8_t> image_;
};

TEST_P(CleanShutdown, AMountThatWritesNothingChangesNothing) {
  MountedImage m;
  ASSERT_TRUE(m.Mount(image_));
  EXPECT_EQ(ListTree(m.Volume()).size(), 0u);
  m.Unmount();
  EXPECT_TRUE(m.Image() == image_) << "not a byte of the volume changed";
}

TEST_P(CleanShutdown, TheFirstWriteMarksTheVolumeUncleanAndAnUnmountCleanAgain) {
  const std::vector<uint32_t> before = SecondEntries(image_, Type());
  MountedImage m;
  ASSERT_TRUE(m.Mount(image_));
  ASSERT_TRUE(WriteFileThroughVolume(m.Volume(), u"data.bin", PatternBytes(5000, 1)));
  ASSERT_TRUE(MakeFolder(m.Volume(), u"folder"));
  // As a crash would leave it: the medium while the volume is still mounted.
  const std::vector<uint8_t> during = m.Image();
  const std::string duringPath = dir_.File("during.img");
  ASSERT_TRUE(WriteWholeFile(duringPath, during));
  const ToolResult check = RunTool({"fsck.fat", "-n", duringPath});
  if (GetParam().cleanBit == 0) {
    EXPECT_EQ(SecondEntries(during, Type()), before) << "FAT12 keeps no flag";
  } else {
    for (uint32_t entry : SecondEntries(during, Type())) {
      EXPECT_EQ(entry & GetParam().cleanBit, 0u);
      // Only the flag: every other bit of the entry stays as it was.
      EXPECT_EQ(entry | GetParam().cleanBit, before[0]);
    }
    EXPECT_NE(check.output.find("Dirty bit is set"), std::string::npos) << check.output;
  }
  m.Unmount();
  EXPECT_EQ(SecondEntries(m.Image(), Type()), before);
  const std::string after = dir_.File("after.img");
  ASSERT_TRUE(WriteWholeFile(after, m.Image()));
  std::string report;
  EXPECT_TRUE(FsckClean(after, &report)) << report;
}

// A first write that is a change of the FAT (here the end mark of a chain written again)
// carries the mark in every copy of the sector it changes.
TEST_P(CleanShutdown, AFirstWriteToTheFatCarriesTheMarkInEveryCopy) {
  {
    MountedImage m;
    ASSERT_TRUE(m.Mount(image_));
    ASSERT_TRUE(WriteFileThroughVolume(m.Volume(), u"three.bin", PatternBytes(2000, 5)));
    m.Unmount();
    image_ = m.Image();
  }
  const std::vector<uint32_t> before = SecondEntries(image_, Type());
  MountedImage m;
  ASSERT_TRUE(m.Mount(image_));
  const DirEntry entry = LookupPath(m.Volume(), u"three.bin");
  std::vector<uint32_t> chain;
  ASSERT_EQ(m.Volume().CollectChain(entry.FirstCluster(), &chain), kFatOk);
  const uint64_t writesBefore = m.Source().writes;
  ASSERT_TRUE(m.Volume().EndChainAt(chain.back()));
  ASSERT_GT(m.Source().writes, writesBefore);
  const std::vector<uint32_t> during = SecondEntries(m.Image(), Type());
  for (uint32_t value : during) EXPECT_EQ(value, during[0]) << "the FAT copies agree";
  if (GetParam().cleanBit != 0) {
    EXPECT_EQ(during[0] & GetParam().cleanBit, 0u);
  }
  m.Unmount();
  EXPECT_EQ(SecondEntries(m.Image(), Type()), before);
  const std::string after = dir_.File("after.img");
  ASSERT_TRUE(WriteWholeFile(after, m.Image()));
  std::string report;
  EXPECT_TRUE(FsckClean(after, &report)) << report;
}

TEST_P(CleanShutdown, AVolumeLeftUncleanCountsItsFreeClustersAndFillsToTheEnd) {
  std::vector<uint8_t> crashed;
  {
    MountedImage m;
    ASSERT_TRUE(m.Mount(image_));
    ASSERT_TRUE(WriteFileThroughVolume(m.Volume(), u"before.bin", PatternBytes(3000, 2)));
    auto file = OpenFileStream(m.Volume(), u"written.bin", 6);
    ASSERT_TRUE(file);
    const std::vector<uint8_t> chunk = PatternBytes(size_t(GetParam().bytes / 4), 3);
    ASSERT_TRUE(file->Write(chunk.data(), uint32_t(chunk.size())));
    // The entry carries its size at once (as the mount keeps it), the counters do not.
    ASSERT_TRUE(file->FlushSize());
    crashed = m.Image();  // the process ends here without closing anything
  }
  const std::string crashedPath = dir_.File("crashed.img");
  ASSERT_TRUE(WriteWholeFile(crashedPath, crashed));
  const uint64_t really = FsckFreeClusters(crashedPath);
  MountedImage m;
  ASSERT_TRUE(m.Mount(crashed));
  EXPECT_EQ(m.Volume().WasUncleanAtMount(), GetParam().cleanBit != 0);
  EXPECT_EQ(m.Volume().FreeCount(), really) << "counted from the FAT, not the stale hint";
  // Filled to the last cluster: the write that meets the end says so, and leaves size and
  // chain in agreement.
  auto fill = OpenFileStream(m.Volume(), u"fill.bin", 6);
  ASSERT_TRUE(fill);
  const std::vector<uint8_t> big = PatternBytes(size_t(GetParam().bytes), 4);
  EXPECT_FALSE(fill->Write(big.data(), uint32_t(big.size())));
  EXPECT_EQ(m.Volume().LastError(), kFatVolumeFull);
  EXPECT_EQ(m.Volume().FreeCount(), 0u);
  EXPECT_EQ(fill->GetSize(), uint32_t(really) * m.Volume().ClusterSize());
  fill.reset();
  m.Unmount();
  const std::string after = dir_.File("after.img");
  ASSERT_TRUE(WriteWholeFile(after, m.Image()));
  std::string report;
  EXPECT_TRUE(FsckClean(after, &report)) << report;
  EXPECT_TRUE(Clean(m.Image()));
  std::vector<uint8_t> back;
  MountedImage again;
  ASSERT_TRUE(again.Mount(m.Image()));
  ASSERT_TRUE(ReadFileThroughVolume(again.Volume(), u"fill.bin", &back));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), big.begin()));
  EXPECT_FALSE(again.Volume().WasUncleanAtMount());
}

TEST_P(CleanShutdown, AReadOnlyMountOfAnUncleanVolumeLeavesItAsItIs) {
  std::vector<uint8_t> crashed;
  {
    MountedImage m;
    ASSERT_TRUE(m.Mount(image_));
    ASSERT_TRUE(WriteFileThroughVolume(m.Volume(), u"a.bin", PatternBytes(3000, 2)));
    crashed = m.Image();
  }
  MountedImage m;
  ASSERT_TRUE(m.Mount(crashed, true));
  EXPECT_EQ(m.Volume().WasUncleanAtMount(), GetParam().cleanBit != 0);
  m.Unmount();
  EXPECT_TRUE(m.Image() == crashed);
}

INSTANTIATE_TEST_SUITE_P(Types, CleanShutdown, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
