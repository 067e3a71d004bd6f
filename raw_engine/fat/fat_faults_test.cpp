// Failing sector reads and writes: every operation reports them, a change never writes
// bytes it could not read first, and files that were complete stay intact.
#include <gtest/gtest.h>

#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/testing/mounted_image.h"
#include "raw_engine/fat/testing/tree_listing.h"
#include "raw_engine/fat/volume_ops.h"

using namespace VespRawDetail;
using namespace vesp::fat_testing;

namespace {

std::vector<uint8_t> BaseImage(const TempDir& dir, const std::vector<std::string>& args,
                               uint64_t bytes) {
  MountedImage m;
  EXPECT_TRUE(m.Mount(MkfsImage(dir, bytes, args)));
  EXPECT_TRUE(WriteFileThroughVolume(m.Volume(), u"keep.bin", PatternBytes(5000, 1)));
  EXPECT_TRUE(MakeFolder(m.Volume(), u"keep dir"));
  EXPECT_TRUE(
      WriteFileThroughVolume(m.Volume(), u"keep dir\\inner file.txt", PatternBytes(700, 2)));
  m.Unmount();
  return m.Image();
}

// Steps that touch every kind of write: entries, FAT, data, folders, FSInfo.
bool Scenario(FatVolume& v) {
  bool ok = WriteFileThroughVolume(v, u"new file.bin", PatternBytes(9000, 3), 3000);
  ok = MakeFolder(v, u"fresh") && ok;
  ok = WriteFileThroughVolume(v, u"fresh\\x.txt", PatternBytes(10, 4)) && ok;
  ok = RenameEntry(v, u"new file.bin", u"renamed file.bin") && ok;
  ok = MoveEntry(v, u"renamed file.bin", u"fresh") && ok;
  ok = DeleteEntry(v, u"fresh") && ok;
  return ok;
}

void ExpectKeptFilesIntact(MemorySectorSource& source, const std::string& where) {
  auto after = MountFatVolume(&source);
  ASSERT_TRUE(after) << where;
  std::vector<uint8_t> got;
  EXPECT_TRUE(ReadFileThroughVolume(*after, u"keep.bin", &got)) << where;
  EXPECT_EQ(got, PatternBytes(5000, 1)) << where;
  EXPECT_TRUE(ReadFileThroughVolume(*after, u"keep dir\\inner file.txt", &got)) << where;
  EXPECT_EQ(got, PatternBytes(700, 2)) << where;
}

}  // namespace

TEST(FatFaults, MountFailsCleanlyWhenItsSectorsCannotBeRead) {
  TempDir dir;
  for (const auto& args :
       {std::vector<std::string>{"-F", "12"}, {"-F", "16"}, {"-F", "32", "-s", "1"}}) {
    MemorySectorSource inner(MkfsImage(dir, args[1] == "32" ? 40u << 20 : 16u << 20, args));
    for (int n = 1; n <= 2; ++n) {
      FaultInjectingSource faulty(inner);
      faulty.FailRead(n);
      auto volume = MountFatVolume(&faulty);
      if (n == 1) {
        EXPECT_EQ(volume, nullptr) << args[1];
      }
      if (volume) {
        EXPECT_EQ(volume->FatType() == 32, args[1] == "32");  // FSInfo unreadable: still mounts
      }
    }
  }
}

TEST(FatFaults, AFailedFatReadWritesNothing) {
  TempDir dir;
  MemorySectorSource inner(MkfsImage(dir, 16u << 20, {"-F", "16"}));
  FaultInjectingSource faulty(inner);
  auto volume = MountFatVolume(&faulty);
  ASSERT_TRUE(volume);
  // Entry 5000 lies in a FAT sector nothing has read yet.
  faulty.FailRead(1);
  const uint64_t writes = faulty.Writes();
  volume->Table().SetEntry(5000, 7);
  EXPECT_TRUE(volume->Table().IoFailed());
  EXPECT_EQ(faulty.Writes(), writes);
  volume->Table().ClearIoFailure();
  EXPECT_EQ(volume->Table().GetEntry(5000), 0u);
}

TEST(FatFaults, EveryFailedWriteIsReportedAndCompleteFilesSurvive) {
  TempDir dir;
  struct Format {
    std::vector<std::string> args;
    uint64_t bytes;
    uint64_t step;  // every write, or a sample of them on the large FAT32 image
  };
  for (const Format& f :
       {Format{{"-F", "12"}, 2u << 20, 1}, Format{{"-F", "16", "-s", "1"}, 4u << 20, 2},
        Format{{"-F", "32", "-s", "1"}, 40u << 20, 23}}) {
    const std::vector<uint8_t> base = BaseImage(dir, f.args, f.bytes);
    uint64_t totalWrites = 0;
    {
      MemorySectorSource inner(base);
      FaultInjectingSource counting(inner);
      auto volume = MountFatVolume(&counting);
      ASSERT_TRUE(volume);
      ASSERT_TRUE(Scenario(*volume));
      totalWrites = counting.Writes();
    }
    ASSERT_GT(totalWrites, 10u);
    for (uint64_t n = 1; n <= totalWrites; n += f.step) {
      MemorySectorSource inner(base);
      {
        FaultInjectingSource faulty(inner);
        auto volume = MountFatVolume(&faulty);
        ASSERT_TRUE(volume);
        faulty.FailWrite(n, true);  // as if the machine stopped at that write
        const bool ok = Scenario(*volume);
        // Only the free-space summary may fail without failing the operation, and
        // the FAT while a removal whose entry is already gone gives its clusters
        // back (done, with code 5; the free clusters are counted again).
        const FatGeometry& g = volume->Geometry();
        const uint32_t failed = faulty.LastFailedSector();
        const bool fatSector = failed >= g.reservedSectors &&
                               failed < g.reservedSectors + g.numberOfFats * g.fatSectors;
        EXPECT_TRUE(!ok || failed == g.fsInfoSector ||
                    (fatSector && volume->LastError() == kFatIoError))
            << "write " << n;
        EXPECT_NE(volume->LastError(), 0) << "write " << n;
      }
      ExpectKeptFilesIntact(inner, f.args[1] + " write " + std::to_string(n));
    }
  }
}

TEST(FatFaults, FailedReadsEndListingsAndReadsWithCodeFive) {
  TempDir dir;
  const std::vector<uint8_t> base = BaseImage(dir, {"-F", "16", "-s", "1"}, 4u << 20);
  for (int n = 1; n <= 12; ++n) {
    MemorySectorSource inner(base);
    FaultInjectingSource faulty(inner);
    auto volume = MountFatVolume(&faulty);
    ASSERT_TRUE(volume);
    faulty.FailRead(n, true);
    std::vector<uint8_t> got;
    const bool read = ReadFileThroughVolume(*volume, u"keep dir\\inner file.txt", &got);
    if (!read) {
      EXPECT_EQ(volume->LastError(), kFatIoError) << n;
    }
    if (!WriteFileThroughVolume(*volume, u"keep dir\\another", {1, 2, 3})) {
      EXPECT_NE(volume->LastError(), 0) << n;
    }
    volume.reset();
    // Whatever failed, nothing was written blind: the volume stays consistent.
    ASSERT_TRUE(WriteWholeFile(dir.File("r.img"), inner.Image()));
    std::string report;
    EXPECT_TRUE(FsckClean(dir.File("r.img"), &report)) << n << report;
  }
}

TEST(FatFaults, ReadOnlySourcesAreNeverWritten) {
  TempDir dir;
  MountedImage m;
  ASSERT_TRUE(m.Mount(BaseImage(dir, {"-F", "16"}, 16u << 20), true));
  const uint64_t writes = m.Source().writes;
  EXPECT_FALSE(WriteFileThroughVolume(m.Volume(), u"x", {1}));
  EXPECT_FALSE(MakeFolder(m.Volume(), u"d"));
  EXPECT_FALSE(DeleteEntry(m.Volume(), u"keep.bin"));
  EXPECT_FALSE(RenameEntry(m.Volume(), u"keep.bin", u"y"));
  std::vector<uint8_t> got;
  EXPECT_TRUE(ReadFileThroughVolume(m.Volume(), u"keep.bin", &got));
  m.Unmount();
  EXPECT_EQ(m.Source().writes, writes);
}
