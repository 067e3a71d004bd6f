// A write that fails once, at every step of making a folder, creating entries and growing
// chains: the operation reports it, and what is left on the volume is whole: no folder
// without its own entries, no FAT copies that differ, no cluster that nothing reaches
// (fsck.fat and mtools after every step).
#include <gtest/gtest.h>

#include <functional>

#include "raw_engine/fat/fat_file.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/testing/mounted_image.h"
#include "raw_engine/fat/testing/tree_listing.h"
#include "raw_engine/fat/volume_ops.h"

using namespace VespRawDetail;
using namespace vesp::fat_testing;

namespace {

struct Format {
  const char* name;
  std::vector<std::string> args;
  uint64_t bytes;
};

const Format kFormats[] = {
    {"FAT12", {"-F", "12", "-s", "1"}, 2u << 20},
    {"FAT16", {"-F", "16", "-s", "1"}, 8u << 20},
    // Just above the smallest FAT32 of one-sector clusters (65525 clusters): every round
    // copies, writes and checks the whole image.
    {"FAT32", {"-F", "32", "-s", "1"}, 34u << 20},
};

struct Step {
  const char* name;
  // Runs on the volume while the n-th write fails; true when it reports success. A file
  // it leaves open is closed once the source works again.
  std::function<bool(FatVolume&, std::unique_ptr<CFile>&)> run;
};

bool AppendClusters(FatVolume& v, const std::u16string& path, uint32_t clusters,
                    std::unique_ptr<CFile>& file) {
  if (!file) file = OpenFileStream(v, path, 1);
  if (!file) return false;
  SeekFile(*file, 0, 1);
  const std::vector<uint8_t> bytes = PatternBytes(size_t(clusters) * v.ClusterSize(), 9);
  return file->Write(bytes.data(), uint32_t(bytes.size()));
}

const Step kSteps[] = {
    {"MakeFolder",
     [](FatVolume& v, std::unique_ptr<CFile>&) {
       return MakeFolder(v, u"keep dir\\A New Folder");
     }},
    {"CreateEmptyFile",
     [](FatVolume& v, std::unique_ptr<CFile>& file) {
       file = OpenFileStream(v, u"keep dir\\Another Empty File.txt", 6);
       return file != nullptr;
     }},
    // The folder's first cluster is full: the entry needs a new cluster of the folder.
    {"CreateInFullFolder",
     [](FatVolume& v, std::unique_ptr<CFile>&) {
       return MakeFolder(v, u"full\\One More Long Named Folder");
     }},
    {"GrowFileOneClusterAtATime",
     [](FatVolume& v, std::unique_ptr<CFile>& file) {
       bool ok = true;
       for (int i = 0; i < 3 && ok; ++i) ok = AppendClusters(v, u"keep.bin", 1, file);
       return ok;
     }},
    {"GrowFileByARun",
     [](FatVolume& v, std::unique_ptr<CFile>& file) {
       return AppendClusters(v, u"keep.bin", 5, file);
     }},
};

class FailedWrites : public ::testing::TestWithParam<std::tuple<Format, Step>> {};

}  // namespace

TEST_P(FailedWrites, LeaveTheVolumeWhole) {
  const auto& [format, step] = GetParam();
  TempDir dir;
  std::vector<uint8_t> base;
  {
    MountedImage m;
    ASSERT_TRUE(m.Mount(MkfsImage(dir, format.bytes, format.args)));
    ASSERT_TRUE(WriteFileThroughVolume(m.Volume(), u"keep.bin", PatternBytes(700, 1)));
    ASSERT_TRUE(MakeFolder(m.Volume(), u"keep dir"));
    ASSERT_TRUE(MakeFolder(m.Volume(), u"full"));
    // "." and ".." and 14 short names fill one 512-byte cluster.
    for (int i = 0; i < 14; ++i) {
      auto file = OpenFileStream(m.Volume(), u"full\\F" + Utf16(std::to_string(i)), 6);
      ASSERT_TRUE(file);
    }
    m.Unmount();
    base = m.Image();
  }
  const std::string image = dir.File("after.img");
  bool succeeded = false;
  for (uint64_t n = 1; n <= 40 && !succeeded; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " fails");
    MemorySectorSource inner(base);
    FaultInjectingSource faulty(inner);
    {
      auto volume = MountFatVolume(&faulty);
      ASSERT_TRUE(volume);
      faulty.FailWrite(n);
      std::unique_ptr<CFile> open;
      const bool ok = step.run(*volume, open);
      const bool hit = faulty.FailedCalls() != 0;
      faulty.Heal();
      open.reset();
      if (hit) {
        // Only the FSInfo counters may fail without failing the step; they are
        // written again later.
        if (ok) {
          EXPECT_EQ(faulty.LastFailedSector(), volume->Geometry().fsInfoSector);
        }
        EXPECT_EQ(volume->LastError(), kFatIoError);
      } else {
        EXPECT_TRUE(ok);
        succeeded = true;
      }
    }
    ASSERT_TRUE(WriteWholeFile(image, inner.Image()));
    std::string report;
    EXPECT_TRUE(FsckClean(image, &report)) << report;
    auto volume = MountFatVolume(&inner);
    ASSERT_TRUE(volume);
    EXPECT_EQ(MdirTree(image), ListTree(*volume));
    std::vector<uint8_t> kept;
    EXPECT_TRUE(ReadFileThroughVolume(*volume, u"keep.bin", &kept));
    EXPECT_EQ(std::vector<uint8_t>(kept.begin(), kept.begin() + std::min<size_t>(700, kept.size())),
              PatternBytes(700, 1));
  }
  EXPECT_TRUE(succeeded);
}

// Every step on FAT12 and FAT16; on the large FAT32 image (each round writes and checks
// 34 MiB) the steps of its own kind of table: a new folder and a run of clusters.
std::vector<std::tuple<Format, Step>> Combinations() {
  std::vector<std::tuple<Format, Step>> all;
  for (const Format& format : kFormats) {
    for (const Step& step : kSteps) {
      const std::string name = step.name;
      if (std::string(format.name) == "FAT32" && name != "MakeFolder" && name != "GrowFileByARun")
        continue;
      all.emplace_back(format, step);
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedWrites, ::testing::ValuesIn(Combinations()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });
