/*
 * Tests that Store overwrites only the leading slots, that CopyOut stops at the first missing
 * sector, that Clear empties every slot, and that sector numbers keep all 64 bits.
 */
#include "raw_engine/source/sector_cache.h"

#include <gtest/gtest.h>

#include <vector>

namespace VespRawDetail {
namespace {

// Each sector is filled with the low byte of its number, so any one byte shows which sector was
// copied.
std::vector<uint8_t> SectorRun(uint64_t first, uint32_t n) {
  std::vector<uint8_t> data(static_cast<size_t>(n) * 512);
  for (uint32_t i = 0; i < n; ++i)
    std::fill_n(data.begin() + i * 512, 512, static_cast<uint8_t>(first + i));
  return data;
}

TEST(SectorCache, ServesTheLastRunAndKeepsOlderSlotsAShorterRunLeaves) {
  SectorCache cache(512);
  EXPECT_EQ(cache.Lookup(0), -1);
  cache.Store(100, 32, SectorRun(100, 32).data());
  // Slots 0 to 2 now hold 7 to 9, slots 3 to 31 still hold 103 to 131, and 100 to 102 are gone.
  cache.Store(7, 3, SectorRun(7, 3).data());
  EXPECT_EQ(cache.Lookup(7), 0);
  EXPECT_EQ(cache.Lookup(9), 2);
  EXPECT_EQ(cache.Lookup(103), 3);
  EXPECT_EQ(cache.Lookup(102), -1);

  std::vector<uint8_t> out(5 * 512);
  EXPECT_EQ(cache.CopyOut(8, 5, out.data()), 2u);  // 8, 9, then 10 is missing
  EXPECT_EQ(out[0], 8);
  EXPECT_EQ(out[512], 9);
  EXPECT_EQ(cache.CopyOut(103, 5, out.data()), 5u);
  EXPECT_EQ(out[4 * 512 + 511], 107);

  cache.Clear();
  EXPECT_EQ(cache.Lookup(103), -1);
  EXPECT_EQ(cache.CopyOut(103, 1, out.data()), 0u);
}

TEST(SectorCache, HoldsSectorNumbersBeyondFourGiB) {
  SectorCache cache(512);
  const uint64_t far = (uint64_t{1} << 33) + 5;
  cache.Store(far, 2, SectorRun(far, 2).data());
  EXPECT_EQ(cache.Lookup(far + 1), 1);
  // Cut to 32 bits the number becomes 5, which is not held, so lookups compare the full 64 bits.
  EXPECT_EQ(cache.Lookup(static_cast<uint32_t>(far)), -1);
}

}  // namespace
}  // namespace VespRawDetail
