#include "raw_engine/include/TWLRawEngine.h"

#include <gtest/gtest.h>

namespace {

struct CalcCase {
  uint64_t bytes;
  uint32_t bytesPerSector;
  uint32_t bytesPerCluster;
  int32_t type;
};

class CalcType : public ::testing::TestWithParam<CalcCase> {};

TEST_P(CalcType, GivesTheTypeOfANewVolume) {
  const CalcCase& c = GetParam();
  EXPECT_EQ(
      TWLCalcType(uint32_t(c.bytes), uint32_t(c.bytes >> 32), c.bytesPerSector, c.bytesPerCluster),
      c.type);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CalcType,
    ::testing::Values(CalcCase{4ull << 30, 512, 4096, 32}, CalcCase{100ull << 20, 512, 2048, 16},
                      CalcCase{10ull << 20, 512, 4096, 12},
                      // cluster size not a multiple of the sector size, or zero sizes
                      CalcCase{100ull << 20, 512, 1000, 0}, CalcCase{100ull << 20, 0, 4096, 0},
                      CalcCase{100ull << 20, 512, 0, 0},
                      // smaller than the fixed areas of a volume
                      CalcCase{35 * 512, 512, 512, 0}, CalcCase{36 * 512, 512, 512, 12},
                      // the exact edges with one sector per cluster
                      CalcCase{4154 * 512ull, 512, 512, 12}, CalcCase{4155 * 512ull, 512, 512, 16},
                      CalcCase{66598 * 512ull, 512, 512, 16},
                      CalcCase{66599 * 512ull, 512, 512, 32},
                      // the high word counts: 2 TiB with 32 KiB clusters
                      CalcCase{2ull << 40, 512, 32768, 32}));

}  // namespace
