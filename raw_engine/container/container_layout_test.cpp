/*
 * Checks ContainerLayout against a table of layouts. Each case gives the file position a plain
 * byte must land on and, for keyed layouts, the sector number of that position. A second test
 * checks that positions past 64 bits are refused.
 */
#include "raw_engine/container/container_layout.h"

#include <gtest/gtest.h>

namespace VespRawDetail {
namespace {

TEST(ContainerLayout, PlacesPlainBytesAndNumbersSectorsFromOne) {
  struct Case {
    const char* name;
    ContainerLayout layout;
    uint64_t plainByte;
    uint64_t position;
    uint64_t sectorNumber;
  };
  const uint64_t fiveGiB = uint64_t{5} << 30;
  // The v4 case traces the 32-bit path: position 100 + 5632 + 512 = 6244, then 6244 / 512 = 12,
  // and minus 10 gives 2.
  const Case cases[] = {
      {"v6 after the header", {0, 0, 6, true}, 0, 5632, 1},
      {"v6 third sector", {0, 0, 6, true}, 1024, 6656, 3},
      {"v5 glued at 8192", {8192, 0, 5, true}, 512, 8192 + 5632 + 512, 2},
      {"data start from the key block", {4096, 100 * 512, 6, true}, 0, 4096 + 51200, 1},
      {"v4 at byte 100", {100, 0, 4, true}, 512, 100 + 5632 + 512, 2},
      {"v6 beyond 4 GiB", {0, 0, 6, true}, fiveGiB, 5632 + fiveGiB, fiveGiB / 512 + 1},
      {"plain volume", {300, 0, 6, false}, 512, 812, 0},
  };
  for (const auto& c : cases) {
    uint64_t position = 0;
    ASSERT_TRUE(c.layout.PositionOfPlainByte(c.plainByte, position)) << c.name;
    EXPECT_EQ(position, c.position) << c.name;
    // A plain layout has no sector numbers, so its expected 0 is never compared.
    if (c.layout.keyed) {
      EXPECT_EQ(c.layout.SectorNumberAt(position), c.sectorNumber) << c.name;
    }
  }
}

TEST(ContainerLayout, RefusesPositionsPastSixtyFourBits) {
  const ContainerLayout layout{UINT64_MAX - 100, 0, 6, true};
  uint64_t position = 0;
  EXPECT_FALSE(layout.PositionOfPlainByte(0, position));
  const ContainerLayout plain{10, 0, 6, false};
  EXPECT_FALSE(plain.PositionOfPlainByte(UINT64_MAX - 5, position));
}

}  // namespace
}  // namespace VespRawDetail
