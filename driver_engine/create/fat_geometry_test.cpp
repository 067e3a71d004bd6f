/*
 * Checks ComputeFatGeometry and its helpers against worked numbers and against OriginalTrials,
 * which is the same trial arithmetic with plain subtraction and no later adjustment. ReaderAgrees
 * works out, from the type and FAT size alone, the cluster count and type a reader would derive,
 * so a layout passes only when both match. CheckSize compares the two for one size. The sweep
 * records every size whose layout differs and pins those sizes as exact bands.
 */
#include "driver_engine/create/fat_geometry.h"

#include <gtest/gtest.h>

#include <vector>

namespace vesp::creation {
namespace {

// The geometry trials as first designed, kept here to prove that the layout of every size
// they get right stays exactly as it was.
struct OriginalGeometry {
  int32_t type;
  uint64_t fatSectors;
  uint64_t clusterCount;
  uint32_t sectorsPerCluster;
};

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

OriginalGeometry OriginalTrials(uint64_t t) {
  const uint32_t bytes = ClusterSizeForSectors(t);
  uint32_t spc = 1;
  while (spc * 2 <= bytes / 512 && spc < 128) spc *= 2;
  // Plain subtraction cannot wrap here, because every caller passes t >= 97.
  uint64_t c = (t - 32) / spc;
  uint64_t f = CeilDiv(4 * c, 512);
  uint64_t count = (t - 2 * f - 32) / spc;
  if (count > 0xFFF4) return {32, f, count, spc};
  c = (t - 36) / spc;
  f = CeilDiv(2 * c, 512);
  count = (t - 2 * f - 36) / spc;
  if (count >= 4085) return {16, f, count, spc};
  // The FAT12 result keeps the FAT16 trial's cluster count; at t = 377 it is 1 FAT sector
  // (ceil(ceil(1023 / 2) / 512)) and 337 clusters.
  return {12, CeilDiv(CeilDiv(3 * c, 2), 512), count, spc};
}

// What a reader concludes from the boot sector written for g.
bool ReaderAgrees(const OriginalGeometry& g, uint64_t t) {
  // 33 is the boot sector plus the 32 sectors that 512 root entries of 32 bytes each take up.
  const uint64_t before = g.type == 32 ? 32 : 33;
  const uint64_t clusters = (t - before - 2 * g.fatSectors) / g.sectorsPerCluster;
  const int32_t readerType = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
  // A FAT sector holds 1024 / 3, 256 or 128 entries, and two extra entries are needed because
  // entries 0 and 1 are reserved; at t = 377 the single FAT12 sector holds 341 entries against the
  // 342 + 2 needed.
  const uint64_t capacity = g.type == 12   ? g.fatSectors * 1024 / 3
                            : g.type == 16 ? g.fatSectors * 256
                                           : g.fatSectors * 128;
  return readerType == g.type && capacity >= clusters + 2;
}

BootParameters Compute(uint64_t sectors) {
  BootParameters p;
  ComputeFatGeometry(sectors * 512, false, 0x12345678, p);
  return p;
}

TEST(FatGeometry, WorkedCases) {
  struct Case {
    uint64_t sizeKB;
    int32_t type;
    uint32_t clusterBytes;
    uint32_t spc;
    uint64_t fatSectors;
    uint64_t quickSectors;
  };
  // Volume sectors are sizeKB * 2 - 31, so 64 KB gives 97; at 4096 KB (8161 sectors) the FAT16
  // trial gives ceil(2 * 8125 / 512) = 32 FAT sectors and a quick layout of 2 * 32 + 32 + 1 = 97
  // sectors.
  const Case cases[] = {
      {64, FAT_LAYOUT_12, 512, 1, 1, 35},
      {4096, FAT_LAYOUT_16, 512, 1, 32, 97},
      {4194304, FAT_LAYOUT_32, 4096, 8, 8192, 20512},
  };
  for (const Case& c : cases) {
    const BootParameters p = Compute(c.sizeKB * 2 - 31);
    EXPECT_EQ(p.layoutType, c.type) << c.sizeKB;
    EXPECT_EQ(p.clusterBytes, c.clusterBytes) << c.sizeKB;
    EXPECT_EQ(p.sectorsPerCluster, c.spc) << c.sizeKB;
    EXPECT_EQ(p.fatSectors, c.fatSectors) << c.sizeKB;
    EXPECT_EQ(QuickLayoutSectorCount(p), c.quickSectors) << c.sizeKB;
    EXPECT_EQ(ProgressStepFor(QuickLayoutSectorCount(p)), 1);
  }
  // (8388577 - 2 * 8192 - 32) / 8 = 1046520.
  EXPECT_EQ(Compute(4194304 * 2 - 31).clusterCount, 1046520u);
  EXPECT_EQ(Compute(4096 * 2 - 31).clusterCount, 8061u);
}

TEST(FatGeometry, ClusterSizeSteps) {
  const std::pair<uint64_t, uint32_t> cases[] = {
      {66600, 512},
      {66601, 1024},
      {131071, 1024},
      {131072, 2048},
      {1048575, 2048},
      {1048576, 4096},
      {16777216, 8192},
      {67108863, 8192},
      {67108864, 32768},
      {(uint64_t{1} << 37) - 1, 32768},
      {uint64_t{1} << 37, 65536},
  };
  for (const auto& [sectors, bytes] : cases)
    EXPECT_EQ(ClusterSizeForSectors(sectors), bytes) << sectors;
}

TEST(FatGeometry, FixedFieldsAndNoFileSystem) {
  BootParameters p;
  ComputeFatGeometry(8161 * 512, true, 7, p);
  EXPECT_EQ(p.layoutType, FAT_LAYOUT_NONE);
  EXPECT_EQ(p.fatSectors, 32u);  // the other fields stay as computed
  EXPECT_EQ(std::string(p.oemName, 8), "MSDOS5.0");
  EXPECT_EQ(std::string(p.volumeLabel, 11), "NO NAME    ");
  EXPECT_EQ(p.serialNumber, 7u);
  EXPECT_EQ(p.fatCount, 2);
  EXPECT_EQ(p.rootEntries, 512u);
  EXPECT_EQ(p.mediaDescriptor, 0xF8u);
  EXPECT_EQ(QuickLayoutSectorCount(p), 1u);
  // FAT32 reserves 512 clusters for the root directory, while FAT12/16 reserve 512 entries of 32
  // bytes.
  EXPECT_EQ(Compute(8388577).rootBytes, 4096u * 512);
  EXPECT_EQ(Compute(8161).rootBytes, 16384u);
}

TEST(FatGeometry, ProgressSteps) {
  // The step is 1 below 65536, 2 from 65536, 4 from 131072, and 64 for the largest totals listed.
  const std::pair<uint64_t, int32_t> cases[] = {
      {97, 1},     {65535, 1},          {65536, 2},          {131071, 2},
      {131072, 4}, {65535ull * 64, 64}, {65536ull * 64, 64}, {uint64_t{1} << 32, 64},
  };
  for (const auto& [total, step] : cases) EXPECT_EQ(ProgressStepFor(total), step) << total;
}

// Every size the original trials lay out readably keeps their geometry; every other
// size gets a FAT large enough and a type that agrees with the count a reader derives.
void CheckSize(uint64_t t, std::vector<uint64_t>& changed) {
  const OriginalGeometry original = OriginalTrials(t);
  const BootParameters p = Compute(t);
  if (ReaderAgrees(original, t)) {
    ASSERT_EQ(p.layoutType, original.type) << t;
    ASSERT_EQ(p.fatSectors, original.fatSectors) << t;
    ASSERT_EQ(p.sectorsPerCluster, original.sectorsPerCluster) << t;
    if (original.type != 12) {
      ASSERT_EQ(p.clusterCount, original.clusterCount) << t;
    }
    return;
  }
  changed.push_back(t);
  // clusterCount stays 0 because ReaderAgrees never reads it.
  const OriginalGeometry fixed{p.layoutType, p.fatSectors, 0, p.sectorsPerCluster};
  ASSERT_TRUE(ReaderAgrees(fixed, t)) << t;
  ASSERT_EQ(p.layoutType, original.type) << t;
  // Growing the FAT is the only adjustment, so a changed size keeps its type and ends with more
  // FAT sectors.
  ASSERT_GT(p.fatSectors, original.fatSectors) << t;
  ASSERT_EQ(p.fatAreaSectors, 2 * p.fatSectors) << t;
}

TEST(FatGeometry, OnlyMisreadSizesChange) {
  std::vector<uint64_t> changed;
  // Every size up to 599999 sectors is checked; 1ull << 32 sectors is 2 TB.
  for (uint64_t t = 97; t < 600000; ++t) CheckSize(t, changed);
  // Up to 2 TB, sampled densely around each cluster-size step.
  for (uint64_t step : {0x20000ull, 0x100000ull, 0x1000000ull, 0x4000000ull, 1ull << 32}) {
    for (uint64_t t = step - 3000; t <= step + 3000 && t <= (1ull << 32); ++t)
      CheckSize(t, changed);
  }
  for (uint64_t t = 600000; t <= (1ull << 32); t += 1299709) CheckSize(t, changed);

  // Adjacent sizes merge into one band, and a size checked twice or out of order would start a new
  // one, so the sampled loops must add none.
  std::vector<std::pair<uint64_t, uint64_t>> bands;
  for (uint64_t t : changed) {
    if (!bands.empty() && bands.back().second + 1 == t) {
      bands.back().second = t;
    } else {
      bands.push_back({t, t});
    }
  }
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {375, 377}, {718, 718}, {4144, 4154}, {66074, 66598}, {262647, 263159}};
  EXPECT_EQ(bands, expected);
}

TEST(FatGeometry, ContainerSizesOfTheKnownBandsAreFixed) {
  // Each size lies in a band found above: 203 KB gives 375 sectors and 2092 KB gives 4153; at
  // 4153, OriginalTrials picks FAT12 with 13 FAT sectors, but a reader counts 4153 - 33 - 26 =
  // 4094 clusters, which is a FAT16 count.
  for (uint64_t sizeKB : {203u, 204u, 2088u, 2092u, 33053u, 33314u, 131339u, 131595u}) {
    const BootParameters p = Compute(sizeKB * 2 - 31);
    const OriginalGeometry g{p.layoutType, p.fatSectors, 0, p.sectorsPerCluster};
    EXPECT_TRUE(ReaderAgrees(g, p.totalSectors)) << sizeKB;
    EXPECT_EQ(ReaderClusterCount(p) < 4085    ? 12
              : ReaderClusterCount(p) < 65525 ? 16
                                              : 32,
              p.layoutType)
        << sizeKB;
  }
}

}  // namespace
}  // namespace vesp::creation
