/*
 * Checks that FAT12, FAT16 and FAT32 images mount with the right geometry, and that the volume's
 * table, allocation, chain and FSInfo code reads and writes them the way mtools (mdir, mtype) and
 * fsck expect. Images come from MkfsImage or BuildFatImage, are often patched at fixed boot-sector
 * offsets, and are mounted through MountedImage or a MemorySectorSource. RefusedBy names the
 * geometry rule that turns an image away. PastEndCountingSource counts requests beyond the
 * source's last sector. Several tests unmount and mount again so that values are read back from
 * the bytes rather than from memory.
 */
#include "raw_engine/fat/fat_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "platform/byte_order.h"
#include "raw_engine/fat/dir_entry.h"
#include "raw_engine/fat/testing/mounted_image.h"
#include "raw_engine/fat/volume_ops.h"

using vesp::platform::LoadLe32;
using vesp::platform::StoreLe32;

using namespace VespRawDetail;
using namespace vesp::fat_testing;

namespace {

// "N bytes free" as mdir reports it for the root.
uint64_t MdirBytesFree(const std::string& image) {
  // Lists the root with mdir and takes the number before "bytes free"; the image must still be on
  // disk in the test's TempDir.
  const ToolResult r = Mdir(image, "/", false);
  std::smatch m;
  // Removes a space or comma that comes before three digits, so a grouped figure such as "1 234
  // 567 bytes free" becomes "1234567 bytes free" before the number is searched for.
  const std::string cleaned = std::regex_replace(r.output, std::regex("[ ,](?=[0-9]{3})"), "");
  if (std::regex_search(cleaned, m, std::regex("([0-9]+) bytes free"))) return std::stoull(m[1]);
  // All ones when the text is not found, so a comparison with any real free count fails instead of
  // matching zero.
  return ~0ull;
}

// The rule that refused `image` (kNone when it mounts), with its name for the message.
GeometryRule RefusedBy(const std::vector<uint8_t>& image) {
  MemorySectorSource source(image);
  MountRefusal why;
  const std::unique_ptr<FatVolume> volume = MountFatVolume(&source, &why);
  if (volume) return GeometryRule::kNone;
  // A refusal for any cause other than bad geometry records a test failure here, but its rule is
  // still returned to the caller.
  EXPECT_EQ(why.cause, kFatBadGeometry);
  return why.rule;
}

// Takes the image by value, so the caller's copy stays unpatched; offset plus the patch length
// must lie inside the image.
std::vector<uint8_t> Patched(std::vector<uint8_t> image, size_t offset,
                             std::vector<uint8_t> bytes) {
  std::memcpy(image.data() + offset, bytes.data(), bytes.size());
  return image;
}

// Counts the calls that reach past the source's last sector.
class PastEndCountingSource : public MemorySectorSource {
 public:
  using MemorySectorSource::MemorySectorSource;
  bool ReadSectors(uint32_t first, uint32_t count, void* buffer) override {
    // The sum is widened to 64 bits so that a request near the 32-bit limit counts instead of
    // wrapping: first 0xFFFFFFFF with count 2 would otherwise give 1.
    pastEnd += uint64_t(first) + count > SectorCount() ? 1 : 0;
    return MemorySectorSource::ReadSectors(first, count, buffer);
  }
  bool WriteSectors(uint32_t first, uint32_t count, const void* buffer) override {
    pastEnd += uint64_t(first) + count > SectorCount() ? 1 : 0;
    return MemorySectorSource::WriteSectors(first, count, buffer);
  }
  // Number of read and write calls whose last sector lies beyond SectorCount(); zero means the
  // volume stayed inside the source.
  uint64_t pastEnd = 0;
};

}  // namespace

TEST(FatVolumeMount, MountsWhatMkfsMakesWithTheRightTypeAndFreeSpace) {
  struct Case {
    std::vector<std::string> args;
    uint64_t bytes;
    int type;
  };
  const Case cases[] = {
      {{"-F", "12"}, 2u << 20, 12},
      {{"-F", "16"}, 32u << 20, 16},
      {{"-F", "32", "-s", "1"}, 40u << 20, 32},
  };
  for (const Case& c : cases) {
    TempDir dir;
    MountedImage m;
    ASSERT_TRUE(m.Mount(MkfsImage(dir, c.bytes, c.args)));
    EXPECT_EQ(m.Volume().FatType(), c.type);
    EXPECT_EQ(m.Volume().LastError(), 0);
    // Free space must match what mdir reports for the same file, byte for byte.
    EXPECT_EQ(m.Volume().FreeBytes(), MdirBytesFree(dir.File("mkfs.img"))) << c.type;
  }
}

TEST(FatVolumeMount, ExactBoundaryCountsGiveTheirType) {
  struct Case {
    int layout;
    uint32_t clusters;
    int type;  // 0: refused, the declared kind and the count disagree
  };
  using enum GeometryRule;
  // FAT12 ends at 4084 clusters, FAT16 runs from 4085 to 65524 and FAT32 starts at 65525. A FAT32
  // layout below that, or a FAT16 layout above it, is refused.
  const Case cases[] = {
      {12, 4084, 12},  {16, 4085, 16}, {16, 65524, 16},
      {32, 65525, 32}, {16, 4084, 12},  // FAT12/16 share a layout: the count decides
      {16, 65525, 0},  {32, 65524, 0},
  };
  for (const Case& c : cases) {
    MountedImage m;
    const std::vector<uint8_t> image = BuildFatImage(c.layout, c.clusters);
    // The refusal rule and MountedImage must agree: kNone exactly for the cases that mount.
    EXPECT_EQ(RefusedBy(image), c.type != 0 ? kNone : kKindMismatch)
        << c.layout << " " << c.clusters;
    const bool mounted = m.Mount(image);
    ASSERT_EQ(mounted, c.type != 0) << c.layout << " " << c.clusters;
    if (!mounted) continue;
    EXPECT_EQ(m.Volume().FatType(), c.type);
    EXPECT_EQ(m.Volume().DataClusterCount(), c.clusters);
    if (c.layout == c.type) {
      // Checked only when the layout matches the type. FAT32 keeps its root folder in a data
      // cluster, so one fewer is free.
      EXPECT_EQ(m.Volume().FreeCount(), c.layout == 32 ? c.clusters - 1 : c.clusters);
    }
  }
}

TEST(FatVolumeMount, BuiltBoundaryImagesPassFsck) {
  // One image at each type's edge, written out so that an external fsck can judge it.
  for (auto [layout, clusters] : {std::pair{12, 4084u}, {16, 4085u}, {32, 65525u}}) {
    TempDir dir;
    ASSERT_TRUE(WriteWholeFile(dir.File("b.img"), BuildFatImage(layout, clusters)));
    std::string report;
    EXPECT_TRUE(FsckClean(dir.File("b.img"), &report)) << report;
  }
}

TEST(FatVolumeMount, RefusesBootSectorsThatDoNotDescribeTheVolume) {
  TempDir dir;
  const std::vector<uint8_t> fat16 = MkfsImage(dir, 4u << 20, {"-F", "16", "-s", "1"});
  ASSERT_FALSE(fat16.empty());
  struct Case {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
    GeometryRule rule;
  };
  using enum GeometryRule;
  // Offsets are boot-sector fields: 11 bytes per sector, 13 sectors per cluster, 14 reserved
  // sectors, 16 FAT count, 17 root entries, 22 sectors per FAT, 32 the 32-bit total. For example,
  // one FAT sector holds 256 FAT16 entries, far fewer than a 4 MiB volume with one-sector clusters
  // has clusters.
  const Case cases[] = {
      {"1024 bytes per sector", 11, {0x00, 0x04}, kSectorSize},
      {"4096 bytes per sector", 11, {0x00, 0x10}, kSectorSize},
      {"no sectors per cluster", 13, {0}, kClusterSize},
      {"three sectors per cluster", 13, {3}, kClusterSize},
      {"no reserved sectors", 14, {0, 0}, kMissingRegion},
      {"no FAT", 16, {0}, kMissingRegion},
      {"no FAT sectors", 22, {0, 0}, kLayoutKind},
      {"no sectors at all", 32, {0, 0, 0, 0}, kNoSectors},
      {"no fixed root on a FAT16 layout", 17, {0, 0}, kLayoutKind},
      {"so many sectors that the count makes it FAT32",
       32,
       {0xFF, 0xFF, 0xFF, 0x00},
       kKindMismatch},
      {"a FAT too short for the clusters", 22, {1, 0}, kFatTooSmall},
      {"data area past the end", 22, {0xFF, 0x7F}, kRegionsPastEnd},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = Patched(fat16, c.offset, c.bytes);
    // The 16-bit total at offset 19 is cleared so that the patched 32-bit total at 32 is the one
    // read.
    if (c.offset == 32) std::memset(image.data() + 19, 0, 2);  // use the 32-bit count
    const GeometryRule rule = RefusedBy(image);
    EXPECT_EQ(rule, c.rule) << c.what << ": refused by \"" << GeometryRuleName(rule) << "\"";
    MountedImage m;
    EXPECT_FALSE(m.Mount(image)) << c.what;
  }
  EXPECT_EQ(RefusedBy(fat16), kNone);
  // With clusters of four sectors: a volume that ends inside its first cluster, and a
  // source that ends there although the volume goes on.
  const std::vector<uint8_t> wide12 = MkfsImage(dir, 2u << 20, {"-F", "12", "-s", "4"});
  ASSERT_FALSE(wide12.empty());
  // First data sector = reserved sectors + FAT count × sectors per FAT + root entries × 32 / 512,
  // all read from the unpatched boot sector.
  const uint32_t dataStart = vesp::platform::LoadLe16(&wide12[14]) +
                             wide12[16] * vesp::platform::LoadLe16(&wide12[22]) +
                             vesp::platform::LoadLe16(&wide12[17]) * 32 / 512;
  // With four-sector clusters, a total three sectors past the data start leaves no whole data
  // cluster.
  const uint16_t shortTotal = uint16_t(dataStart + 3);
  EXPECT_EQ(RefusedBy(Patched(wide12, 19, {uint8_t(shortTotal), uint8_t(shortTotal >> 8)})),
            kNoDataClusters);
  // Here the boot sector still describes the whole volume, but the source holds only those
  // sectors, so no cluster lies wholly inside it.
  const std::vector<uint8_t> cut(wide12.begin(), wide12.begin() + (dataStart + 3) * 512);
  EXPECT_EQ(RefusedBy(cut), kNoHeldClusters);
  MountedImage ok;
  EXPECT_TRUE(ok.Mount(fat16));
  // A sector source that does not work in 512-byte sectors.
  MemorySectorSource wide(fat16, false, 4096);
  MountRefusal why;
  EXPECT_EQ(MountFatVolume(&wide, &why), nullptr);
  EXPECT_EQ(why.cause, kFatInvalidArgument);
  EXPECT_EQ(MountFatVolume(nullptr, &why), nullptr);
  EXPECT_EQ(why.cause, kFatInvalidArgument);
}

// A source that holds less than the boot sector claims (a container cut short) mounts
// for what it holds: it says so once, counts only its own clusters as free, fills up with
// "volume full" and never asks the source for a sector past its end.
TEST(FatVolumeMount, ASourceShorterThanItsBootSectorIsServedForWhatItHolds) {
  struct Case {
    std::vector<std::string> args;
    uint64_t bytes;
    uint64_t keptBytes;
  };
  const Case cases[] = {
      {{"-F", "12"}, 2u << 20, 1u << 20},
      {{"-F", "16", "-s", "4"}, 32u << 20, 5u << 20},
      {{"-F", "32", "-s", "1"}, 40u << 20, 24u << 20},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<uint8_t> image = MkfsImage(dir, c.bytes, c.args);
    ASSERT_FALSE(image.empty());
    // Truncates the image so the source ends long before the volume its boot sector describes.
    image.resize(c.keptBytes);
    PastEndCountingSource memory(image);
    std::unique_ptr<FatVolume> v = MountFatVolume(&memory);
    ASSERT_NE(v, nullptr) << c.bytes;
    // The shortfall is reported once at mount time, as an I/O error that stays in LastError.
    EXPECT_EQ(v->LastError(), kFatIoError);
    const FatGeometry& g = v->Geometry();
    EXPECT_LT(g.heldClusterCount, g.dataClusterCount);
    // Cluster numbers start at 2, so heldClusterCount + 1 is the last held cluster; it must end
    // within the kept bytes.
    EXPECT_LE(v->SectorOfCluster(g.heldClusterCount + 1) + g.sectorsPerCluster, c.keptBytes / 512);
    const uint64_t freeBytes = v->FreeBytes();
    EXPECT_LE(freeBytes, uint64_t(g.heldClusterCount) * v->ClusterSize());
    // Free space covers at most the held clusters and falls short of them by fewer than eight
    // clusters.
    EXPECT_GT(freeBytes, uint64_t(g.heldClusterCount - 8) * v->ClusterSize());

    auto file = OpenFileStream(*v, u"fill.bin", 6);
    ASSERT_NE(file, nullptr);
    const std::vector<uint8_t> chunk(64 * 1024, 0x5A);
    uint64_t written = 0;
    // Up to 4096 chunks of 64 KiB (256 MiB), more than any kept size, so the loop stops at a
    // failing write, not at the limit.
    for (int i = 0; i < 4096 && file->Write(chunk.data(), uint32_t(chunk.size())); ++i)
      written += chunk.size();
    EXPECT_EQ(v->LastError(), kFatVolumeFull);
    EXPECT_LE(written, freeBytes);
    EXPECT_EQ(memory.pastEnd, 0u) << "a sector past the source's end was asked for";
    // Writing must not grow the memory image beyond what was kept.
    EXPECT_EQ(memory.Image().size(), c.keptBytes);
    file.reset();
    // After the file is closed, at most one cluster is left free.
    EXPECT_LE(v->FreeBytes(), uint64_t(v->ClusterSize()));
  }
}

TEST(FatVolumeMount, RefusesASmallFat32ThatCountsAsFat16) {
  TempDir dir;
  // At 8 MiB, mkfs's FAT32 has fewer than 65525 clusters, so the count says FAT16 while the layout
  // says FAT32.
  const std::vector<uint8_t> small = MkfsImage(dir, 8u << 20, {"-F", "32"});
  ASSERT_FALSE(small.empty());
  EXPECT_EQ(RefusedBy(small), GeometryRule::kKindMismatch);
}

TEST(FatVolumeMount, RefusesAFat32RootOutsideTheData) {
  TempDir dir;
  const std::vector<uint8_t> fat32 = MkfsImage(dir, 40u << 20, {"-F", "32", "-s", "1"});
  // Offset 44 holds the root's cluster: 0 lies below the first data cluster 2, and 0x0FFFFFFF lies
  // beyond the last.
  EXPECT_EQ(RefusedBy(Patched(fat32, 44, {0, 0, 0, 0})), GeometryRule::kRootClusterOutside);
  EXPECT_EQ(RefusedBy(Patched(fat32, 44, {0xFF, 0xFF, 0xFF, 0x0F})),
            GeometryRule::kRootClusterOutside);
  // More clusters than FAT32 numbers: a sector count far beyond the entries' reach.
  const std::vector<uint8_t> huge = Patched(fat32, 32, {0xFF, 0xFF, 0xFF, 0xFF});
  // A total of 0xFFFFFFFF sectors with one-sector clusters yields more clusters than 28-bit
  // entries can number.
  EXPECT_EQ(RefusedBy(huge), GeometryRule::kTooManyClusters);
}

TEST(FatTable, Fat12EntriesAcrossSectorBoundariesReachBothSectorsInBothCopies) {
  MountedImage m;
  ASSERT_TRUE(m.Mount(BuildFatImage(12, 4000)));
  const FatGeometry g = m.Volume().Geometry();
  // Entries 341 and 682 start at the last byte of the first and second FAT sector.
  for (uint32_t n : {341u, 682u, 340u, 1365u}) {
    m.Volume().Table().SetEntry(n, 0xABC);
    ASSERT_FALSE(m.Volume().Table().IoFailed());
  }
  // Entry 342 starts at byte 513 and shares byte 514 with 343, which must stay zero below.
  m.Volume().Table().SetEntry(342, 0x123);
  const uint8_t* image = m.Image().data();
  const uint8_t* first = image + g.reservedSectors * 512;
  const uint8_t* second = first + g.fatSectors * 512;
  // Both FAT copies must match after every write.
  EXPECT_EQ(std::memcmp(first, second, g.fatSectors * 512), 0);
  m.Unmount();
  // The remount reads entries from the written bytes, not from any in-memory copy.
  ASSERT_TRUE(m.Mount(m.Image()));
  for (uint32_t n : {341u, 682u, 340u, 1365u})
    EXPECT_EQ(m.Volume().Table().GetEntry(n), 0xABCu) << n;
  EXPECT_EQ(m.Volume().Table().GetEntry(342), 0x123u);
  EXPECT_EQ(m.Volume().Table().GetEntry(343), 0u);
}

TEST(FatTable, AnEntryOutsideTheTableReadsAsBadInEveryWidth) {
  struct Case {
    int fatType;
    uint32_t clusters;
    uint32_t bad;
  };
  for (const Case& c :
       {Case{12, 4000, 0x0FF7u}, Case{16, 20000, 0xFFF7u}, Case{32, 65525, 0x0FFFFFF7u}}) {
    MountedImage m;
    ASSERT_TRUE(m.Mount(BuildFatImage(c.fatType, c.clusters))) << c.fatType;
    FatVolume& v = m.Volume();
    // An entry number at or past the end of what the FAT sectors can hold, for the type's entry
    // width.
    const uint32_t past = v.Geometry().fatSectors * 512 * 2 / (c.fatType == 12 ? 3 : c.fatType / 8);
    for (uint32_t n : {past, past + 1, 0xFFFFFFF0u}) {
      EXPECT_EQ(v.Table().GetEntry(n), c.bad) << c.fatType << " " << n;
      EXPECT_FALSE(v.Table().IoFailed()) << c.fatType << " " << n;
    }
    // A chain led there is corrupt, not an I/O failure.
    v.SetLastError(0);
    uint32_t next = 0;
    // Following a chain to such an entry fails as corruption, and the table reports no I/O
    // failure.
    EXPECT_FALSE(v.NextInChain(past, &next)) << c.fatType;
    EXPECT_EQ(v.LastError(), kFatCorrupt) << c.fatType;
  }
}

TEST(FatTable, Fat32KeepsTheTopFourBits) {
  MountedImage m;
  ASSERT_TRUE(m.Mount(BuildFatImage(32, 65525)));
  const FatGeometry g = m.Volume().Geometry();
  // FAT32 entries are 4 bytes; this is entry 10 in the first FAT, written straight into the image.
  uint8_t* entry = m.Image().data() + g.reservedSectors * 512 + 4 * 10;
  StoreLe32(entry, 0xA0000000u | 11);
  m.Unmount();
  ASSERT_TRUE(m.Mount(m.Image()));
  // Only the low 28 bits make the value; the top four bits (0xA) are ignored on read.
  EXPECT_EQ(m.Volume().Table().GetEntry(10), 11u);
  m.Volume().Table().SetEntry(10, 0x0FFFFFFF);
  entry = m.Image().data() + g.reservedSectors * 512 + 4 * 10;
  // A write keeps the top four bits already stored, so end of chain becomes 0xAFFFFFFF.
  EXPECT_EQ(LoadLe32(entry), 0xAFFFFFFFu);
  EXPECT_EQ(LoadLe32(entry + g.fatSectors * 512), 0xAFFFFFFFu);  // the mirror too
}

TEST(FatAllocation, SearchWrapsAroundFromTheHintAndReportsAFullVolume) {
  MountedImage m;
  ASSERT_TRUE(m.Mount(BuildFatImage(16, 5000)));
  FatVolume& v = m.Volume();
  // Everything above cluster 100 taken, the hint pointing past it.
  v.Table().SetRun(100, 5002 - 100, v.EndOfChain());
  // The hint points into the full run, so the search must wrap to the low end and find 2 first.
  v.SetNextFree(4000);
  v.SetFreeCount(98);
  const uint32_t got = v.AllocateCluster(0);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(v.Table().GetEntry(got), v.EndOfChain());
  // The 97 remaining free clusters are taken; the next request must return 0 and set
  // kFatVolumeFull.
  for (int i = 0; i < 97; ++i) ASSERT_NE(v.AllocateCluster(0), 0u);
  EXPECT_EQ(v.FreeCount(), 0u);
  EXPECT_EQ(v.AllocateCluster(0), 0u);
  EXPECT_EQ(v.LastError(), kFatVolumeFull);
}

TEST(FatAllocation, NewClusterIsZeroedMarkedAndLinked) {
  MountedImage m;
  std::vector<uint8_t> image = BuildFatImage(16, 5000);
  MountedImage probe;
  ASSERT_TRUE(probe.Mount(image));
  const uint64_t sector = probe.Volume().SectorOfCluster(2);
  probe.Unmount();
  // Cluster 2 is filled with nonzero bytes so that the zeroing done by AllocateCluster can be
  // seen.
  std::memset(image.data() + sector * 512, 0x5A, 512);  // stale bytes in the cluster
  ASSERT_TRUE(m.Mount(image));
  FatVolume& v = m.Volume();
  const uint32_t a = v.AllocateCluster(0);
  ASSERT_EQ(a, 2u);
  EXPECT_EQ(m.Image()[sector * 512], 0);
  // Allocating with a predecessor links the new cluster from it, and the new cluster ends the
  // chain.
  const uint32_t b = v.AllocateCluster(a);
  EXPECT_EQ(v.Table().GetEntry(a), b);
  EXPECT_EQ(v.Table().GetEntry(b), v.EndOfChain());
  // Two of 5000 clusters are used.
  EXPECT_EQ(v.FreeCount(), 4998u);
}

TEST(FatChains, FreeingEndsAtAnyEndMarkerAndStopsOnLoopsAndBadLinks) {
  MountedImage m;
  ASSERT_TRUE(m.Mount(BuildFatImage(16, 5000)));
  FatVolume& v = m.Volume();
  const uint32_t last = v.DataClusterCount() + 1;
  // A chain ending in the last data cluster, closed with 0xFFF8 as other tools write.
  v.Table().SetEntry(10, last);
  v.Table().SetEntry(last, 0xFFF8);
  // SetEntry does not change the free count, so the test lowers it by hand for the two clusters it
  // chained.
  const uint32_t before = v.FreeCount() - 2;
  v.SetFreeCount(before);
  EXPECT_TRUE(v.FreeChain(10));
  EXPECT_EQ(v.FreeCount(), before + 2);
  EXPECT_EQ(v.Table().GetEntry(last), 0u);
  // A loop 20 -> 21 -> 20 ends with code 9 instead of running on.
  v.Table().SetEntry(20, 21);
  v.Table().SetEntry(21, 20);
  EXPECT_FALSE(v.FreeChain(20));
  EXPECT_EQ(v.LastError(), kFatCorrupt);
  // After the loop fails, the free count matches a full recount, and every data cluster is free
  // again.
  EXPECT_EQ(v.FreeCount(), v.DataClusterCount());  // recounted
  // A bad-cluster mark and cluster 1 are corruption too.
  for (uint32_t bad : {0xFFF7u, 1u}) {
    v.SetLastError(0);
    v.Table().SetEntry(30, bad);
    EXPECT_FALSE(v.FreeChain(30));
    EXPECT_EQ(v.LastError(), kFatCorrupt);
  }
  v.Table().SetEntry(40, 0xFFF7);
  uint32_t next = 7;
  EXPECT_FALSE(v.NextInChain(40, &next));
  // A failed step also clears the output, here from 7 to 0.
  EXPECT_EQ(next, 0u);
}

TEST(FatFsInfo, UnknownCountIsRecountedAndWrittenBack) {
  TempDir dir;
  std::vector<uint8_t> image = MkfsImage(dir, 40u << 20, {"-F", "32", "-s", "1"});
  ASSERT_FALSE(image.empty());
  // Byte 488 of the FSInfo sector, which mkfs puts in sector 1, holds the free count; 0xFFFFFFFF
  // means unknown and forces a recount.
  StoreLe32(image.data() + 512 + 488, 0xFFFFFFFFu);
  MountedImage m;
  ASSERT_TRUE(m.Mount(image));
  const uint64_t expected = MdirBytesFree(dir.File("mkfs.img"));
  EXPECT_EQ(m.Volume().FreeBytes(), expected);
  uint32_t freeCount = 0, nextFree = 0;
  EXPECT_TRUE(m.Volume().FsInfoValues(&freeCount, &nextFree));
  // With one-sector clusters, free clusters × 512 equals mdir's free bytes.
  EXPECT_EQ(uint64_t(freeCount) * 512, expected);
  const uint32_t cluster = m.Volume().AllocateCluster(0);
  ASSERT_NE(cluster, 0u);
  m.Unmount();
  // Unmount writes the recounted value back, one lower after the allocation.
  EXPECT_EQ(LoadLe32(m.Image().data() + 512 + 488), freeCount - 1);
  ASSERT_TRUE(m.Mount(m.Image()));
  EXPECT_TRUE(m.Volume().FreeChain(cluster));
  ASSERT_TRUE(m.Save(dir.File("after.img")));
  std::string report;
  EXPECT_TRUE(FsckClean(dir.File("after.img"), &report)) << report;
}

// Counters changed in memory (here: a next-free hint outside the data area, reset at the
// mount) reach the disk with the next change, close or unmount, never through a read: a
// read writes nothing, and on a read-only volume it does not fail for the write it cannot
// make.
TEST(FatFsInfo, ReadsNeverWriteTheCounters) {
  TempDir dir;
  std::vector<uint8_t> image = MkfsImage(dir, 40u << 20, {"-F", "32", "-s", "1"});
  ASSERT_FALSE(image.empty());
  const std::vector<uint8_t> content(3000, 0x5A);
  {
    MountedImage m;
    ASSERT_TRUE(m.Mount(image));
    auto file = OpenFileStream(m.Volume(), u"data.bin", 6);
    ASSERT_TRUE(file && file->Write(content.data(), uint32_t(content.size())));
    file.reset();
    m.Unmount();
    image = m.Image();
  }
  // Byte 492 of FSInfo is the next-free hint; this value lies outside the data area, so the mount
  // resets it.
  StoreLe32(image.data() + 512 + 492, 0xFFFFFFF0u);
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "writable");
    MountedImage m;
    ASSERT_TRUE(m.Mount(image, readOnly));
    auto file = OpenFileStream(m.Volume(), u"data.bin", 1);
    ASSERT_TRUE(file);
    // Counted after the open, so only the read itself is judged.
    const uint64_t writesBefore = m.Source().writes;
    std::vector<uint8_t> back(content.size());
    EXPECT_EQ(file->Read(back.data(), uint32_t(back.size())), content.size());
    EXPECT_EQ(back, content);
    EXPECT_EQ(m.Source().writes, writesBefore);
    EXPECT_EQ(m.Volume().LastError(), 0);
    file.reset();
    m.Unmount();
    // The writable mount writes the reset hint 2 at unmount; the read-only mount leaves the stored
    // value.
    EXPECT_EQ(LoadLe32(m.Image().data() + 512 + 492), readOnly ? 0xFFFFFFF0u : 2u);
  }
}

TEST(FatFsInfo, VolumeWithoutValidFsInfoStillCountsFreeSpace) {
  TempDir dir;
  std::vector<uint8_t> image = MkfsImage(dir, 40u << 20, {"-F", "32", "-s", "1"});
  ASSERT_FALSE(image.empty());
  // Offset 0 of the FSInfo sector is its lead signature; a zero there makes the whole sector
  // invalid.
  StoreLe32(image.data() + 512, 0);  // break the lead signature
  MountedImage m;
  ASSERT_TRUE(m.Mount(image));
  EXPECT_FALSE(m.Volume().FsInfoValues(nullptr, nullptr));
  EXPECT_EQ(m.Volume().FreeBytes(), MdirBytesFree(dir.File("mkfs.img")));
  // With no valid FSInfo there is nothing to refresh, but free space is still counted from the
  // FAT.
  EXPECT_FALSE(m.Volume().RefreshFsInfo());
}

// With a source that writes parts of sectors, a metadata sector whose old bytes are
// cached goes out as its changed blocks only; the medium must end up as whole-sector
// writes leave it, which mtools and fsck judge here after creating, writing, dating,
// renaming and deleting entries on FAT12, FAT16 and FAT32.
TEST(FatSectorParts, OnlyChangedBlocksGoOutAndTheVolumeStaysWhole) {
  const struct {
    const char* name;
    uint64_t bytes;
    std::vector<std::string> args;
  } layouts[] = {{"fat12", 2u << 20, {"-F", "12"}},
                 {"fat16", 16u << 20, {"-F", "16", "-s", "1"}},
                 {"fat32", 40u << 20, {"-F", "32", "-s", "1"}}};
  for (const auto& l : layouts) {
    TempDir dir;
    MountedImage m;
    ASSERT_TRUE(m.Mount(MkfsImage(dir, l.bytes, l.args))) << l.name;
    uint64_t partWrites = 0, partBytes = 0;
    std::vector<uint8_t>& image = m.Image();
    m.Volume().SetSectorPartWriter(
        [&](uint32_t sector, uint32_t offset, uint32_t length, const uint8_t* bytes) {
          // Parts must start and end on 16-byte boundaries within one 512-byte sector.
          EXPECT_EQ(offset % 16, 0u);
          EXPECT_EQ(length % 16, 0u);
          EXPECT_LE(offset + length, 512u);
          // The callback gets the whole sector's buffer and copies only the changed range, found
          // at the same offset.
          std::memcpy(image.data() + size_t(sector) * 512 + offset, bytes + offset, length);
          ++partWrites;
          partBytes += length;
          return true;
        });
    FatVolume& v = m.Volume();
    ASSERT_TRUE(MakeFolder(v, u"Ordner"));
    const TWLDateTime when{2001, 2, 3, 4, 5, 6, 0};
    // Names run A0 to Z0, then A1 to N1: i = 25 gives Z0 with "Inhalt 25", and i = 39 gives N1
    // with "Inhalt 39".
    for (int i = 0; i < 40; ++i) {
      const std::u16string path = u"Ordner\\Datei " + std::u16string(1, char16_t(u'A' + i % 26)) +
                                  char16_t(u'0' + i / 26) + u".txt";
      auto file = OpenFileStream(v, path, 6);
      ASSERT_TRUE(file) << l.name << " " << i;
      const std::string content = "Inhalt " + std::to_string(i) + "\n";
      ASSERT_TRUE(file->Write(content.data(), uint32_t(content.size())));
      file.reset();
      // Kind 0 is the creation stamp and kind 2 the last-write stamp, the same numbering Find uses
      // for its record.
      SetDateTime(v, path, 0, when);
      SetDateTime(v, path, 2, when);
    }
    ASSERT_TRUE(RenameEntry(v, u"Ordner\\Datei A0.txt", u"Umbenannt.txt"));
    ASSERT_TRUE(DeleteEntry(v, u"Ordner\\Datei B0.txt"));
    m.Unmount();
    EXPECT_GT(partWrites, 100u) << l.name;
    // An average under 128 bytes per part shows that entries and FAT values went out, not whole
    // sectors.
    EXPECT_LT(partBytes, partWrites * 128) << l.name;  // entries and FAT values, not sectors

    // The result is judged by external tools from a file on disk, not by this volume's own code.
    const std::string path = dir.File("parts.img");
    ASSERT_TRUE(WriteWholeFile(path, image));
    std::string report;
    EXPECT_TRUE(FsckClean(path, &report)) << l.name << "\n" << report;
    const std::string listing = Mdir(path, "/Ordner").output;
    EXPECT_NE(listing.find("Umbenannt.txt"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("Datei A0.txt"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("Datei B0.txt"), std::string::npos) << listing;
    EXPECT_EQ(Mtype(path, "/Ordner/Datei Z0.txt").output, "Inhalt 25\n");
    EXPECT_EQ(Mtype(path, "/Ordner/Datei N1.txt").output, "Inhalt 39\n");
    EXPECT_EQ(Mtype(path, "/Ordner/Umbenannt.txt").output, "Inhalt 0\n");
  }
}
