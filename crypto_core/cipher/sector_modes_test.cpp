/*
 * Gtest checks for the sector modes. They cover the version-and-cipher table and the refusals,
 * which must leave the data unchanged. For each mode, with and without AES-NI, they check that
 * these all agree with encrypting whole sectors: splitting a run into single sectors, changing the
 * sector number, a zero count, the two AES paths and encrypting a few blocks alone. Contexts come
 * from MakeRandomContext with fixed seeds, so each run sees the same keys and data.
 */
#include "crypto_core/cipher/sector_modes.h"

#include <gtest/gtest.h>

#include "crypto_core/cipher/cipher_test_support.h"

namespace vesp::crypto {
namespace {

using testing::Bytes;

// Each row gives a version, a cipher code and the mode expected. Code 12 under versions 2 and 4,
// unknown codes and unknown versions all map to None.
TEST(SectorModeFor, FollowsVersionAndCipher) {
  const struct {
    int32_t version, cipher;
    SectorMode mode;
  } cases[] = {
      {6, 11, SectorMode::Lrw128},
      {5, 11, SectorMode::Lrw128},
      {6, 12, SectorMode::Xts},
      {5, 12, SectorMode::Xts},
      {6, 99, SectorMode::Lrw64},
      {5, 99, SectorMode::Lrw64},
      {4, 11, SectorMode::ChainedAes},
      {2, 11, SectorMode::ChainedAes},
      {4, 99, SectorMode::ChainedBlowfish},
      {2, 99, SectorMode::ChainedBlowfish},
      {4, 12, SectorMode::None},
      {2, 12, SectorMode::None},
      {6, 0, SectorMode::None},
      {6, 33, SectorMode::None},
      {6, -99, SectorMode::None},
      {6, 110, SectorMode::None},
      {4, 0, SectorMode::None},
      {4, 110, SectorMode::None},
      {-99, 11, SectorMode::None},
      {-99, -99, SectorMode::None},
      {3, 11, SectorMode::None},
      {7, 12, SectorMode::None},
  };
  // The streamed version and cipher identify the failing row.
  for (const auto& c : cases)
    EXPECT_EQ(SectorModeFor(c.version, c.cipher), c.mode) << c.version << "/" << c.cipher;
}

// A combination without a mode must never hand back plain data as if it were encrypted.
TEST(EncryptSectors, FailsWithoutAModeAndLeavesTheDataAlone) {
  std::mt19937_64 rng(0);
  const struct {
    int32_t version, cipher;
  } none[] = {{6, 0}, {6, 33}, {6, -99}, {6, 110}, {4, 12}, {2, 12}, {5, 0}, {-99, -99}};
  // Each combination without a mode, version 5 with cipher 0 among them, is refused for
  // encryption, for decryption and for a zero count. The buffer stays filled with 0x3C throughout.
  for (const auto& n : none) {
    KeyContextOwner c = testing::MakeRandomContext(n.version, n.cipher, rng);
    Bytes data(1024, 0x3C);
    EXPECT_EQ(EncryptSectors(c.get(), data.data(), 1, 2), kSectorsNoMode)
        << n.version << "/" << n.cipher;
    EXPECT_EQ(DecryptSectors(c.get(), data.data(), 1, 2), kSectorsNoMode);
    // A count of 0 still reports kSectorsNoMode, because the mode is checked before the count.
    EXPECT_EQ(EncryptSectors(c.get(), data.data(), 1, 0), kSectorsNoMode);
    EXPECT_EQ(data, Bytes(1024, 0x3C));
  }
  // A context straight from AllocKeyContext, never given a version, cipher or keys, must be
  // refused the same way.
  KeyContextOwner fresh(AllocKeyContext());
  Bytes data(512, 7);
  EXPECT_EQ(EncryptSectors(fresh.get(), data.data(), 1, 1), kSectorsNoMode);
  EXPECT_EQ(data, Bytes(512, 7));
}

// count x 512 must fit 32 bits; a larger count is refused before any byte is touched.
TEST(EncryptSectors, RefusesACountWhoseBytesDoNotFit32Bits) {
  std::mt19937_64 rng(1);
  KeyContextOwner c = testing::MakeRandomContext(6, CIPHER_AES_XTS, rng);
  Bytes data(512, 4);
  // 8388608 sectors is the smallest count whose byte total, 4294967296, does not fit 32 bits.
  const uint64_t tooMany = UINT32_MAX / 512 + 1;
  EXPECT_EQ(EncryptSectors(c.get(), data.data(), 1, tooMany), kSectorsTooMany);
  EXPECT_EQ(DecryptSectors(c.get(), data.data(), 1, tooMany), kSectorsTooMany);
  EXPECT_EQ(data, Bytes(512, 4));
}

// A version and cipher code pair that names one mode, used as a test parameter.
struct Mode {
  int32_t version, cipher;
};

// Parameter: the mode, and whether AES-NI is allowed.
class EveryMode : public ::testing::TestWithParam<std::tuple<Mode, bool>> {};

TEST_P(EveryMode, OneCallOverThreeSectorsEqualsThreeCalls) {
  const auto [mode, ni] = GetParam();
  testing::AesNiScope scope(ni);
  // Seeded from the mode, for example 6 x 1000 + 11 = 6011, so each mode gets its own key.
  std::mt19937_64 rng(mode.version * 1000 + mode.cipher);
  KeyContextOwner c = testing::MakeRandomContext(mode.version, mode.cipher, rng);
  // Sector 2^32 - 1 makes the three-sector run cross the 32-bit boundary of the sector number.
  for (uint64_t s : {uint64_t{1}, uint64_t{1000}, (uint64_t{1} << 32) - 1}) {
    const Bytes plain = testing::RandomBytes(rng, 3 * 512);
    Bytes one = plain, three = plain;
    ASSERT_EQ(EncryptSectors(c.get(), one.data(), s, 3), kSectorsDone);
    for (uint64_t i = 0; i < 3; ++i)
      ASSERT_EQ(EncryptSectors(c.get(), three.data() + 512 * i, s + i, 1), kSectorsDone);
    // One call must equal three single-sector calls. This means a sector's output depends only on
    // its own number and data, not on where the run starts.
    EXPECT_EQ(one, three);
    ASSERT_EQ(DecryptSectors(c.get(), one.data(), s, 3), kSectorsDone);
    EXPECT_EQ(one, plain);
  }
}

TEST_P(EveryMode, TheSameSectorDataEncryptsDifferentlyAtDifferentNumbers) {
  const auto [mode, ni] = GetParam();
  testing::AesNiScope scope(ni);
  std::mt19937_64 rng(5);
  KeyContextOwner c = testing::MakeRandomContext(mode.version, mode.cipher, rng);
  Bytes first(512, 0), second(512, 0);
  // Sectors 1 and 2 of all-zero data must differ from each other and from the plain zeros.
  EncryptSectors(c.get(), first.data(), 1, 1);
  EncryptSectors(c.get(), second.data(), 2, 1);
  EXPECT_NE(first, second);
  EXPECT_NE(first, Bytes(512, 0));
}

TEST_P(EveryMode, CountZeroDoesNothing) {
  const auto [mode, ni] = GetParam();
  testing::AesNiScope scope(ni);
  std::mt19937_64 rng(6);
  KeyContextOwner c = testing::MakeRandomContext(mode.version, mode.cipher, rng);
  Bytes data(512, 9);
  // A zero count reports kSectorsDone and leaves the data unchanged.
  EXPECT_EQ(EncryptSectors(c.get(), data.data(), 1, 0), kSectorsDone);
  EXPECT_EQ(data, Bytes(512, 9));
}

// The processor path and the table path give the same sectors.
TEST_P(EveryMode, AesPathsGiveTheSameSectors) {
  const auto [mode, ni] = GetParam();
  // This test sets the AES path itself, so only the copy of each mode with ni set runs it.
  if (!ni) return;
  std::mt19937_64 rng(7);
  KeyContextOwner c = testing::MakeRandomContext(mode.version, mode.cipher, rng);
  const Bytes plain = testing::RandomBytes(rng, 4 * 512);
  Bytes table = plain, fast = plain;
  {
    testing::AesNiScope off(false);
    EncryptSectors(c.get(), table.data(), 77, 4);
  }
  {
    testing::AesNiScope on(true);
    EncryptSectors(c.get(), fast.data(), 77, 4);
  }
  EXPECT_EQ(table, fast);
}

// A few blocks of a sector encrypted alone are the bytes those blocks get in the whole
// sector, for the modes whose blocks stand alone; the chained modes refuse and leave the
// blocks as they are.
TEST_P(EveryMode, BlocksOfASectorAloneMatchTheWholeSector) {
  const auto [mode, ni] = GetParam();
  testing::AesNiScope scope(ni);
  std::mt19937_64 rng(8);
  KeyContextOwner c = testing::MakeRandomContext(mode.version, mode.cipher, rng);
  const SectorMode sectorMode = SectorModeFor(mode.version, mode.cipher);
  const bool chained =
      sectorMode == SectorMode::ChainedAes || sectorMode == SectorMode::ChainedBlowfish;
  const struct {
    uint32_t first, count;
  } parts[] = {{0, 32}, {0, 1}, {31, 1}, {5, 3}, {16, 16}, {1, 30}, {7, 0}};
  // The last number exceeds 32 bits, so the LRW block index and the XTS unit number are tested
  // above that range too.
  for (uint64_t s : {uint64_t{1}, uint64_t{718}, (uint64_t{1} << 32) + 5}) {
    const Bytes plain = testing::RandomBytes(rng, 512);
    Bytes whole = plain;
    // The whole sector's encryption is the reference for every part.
    ASSERT_EQ(EncryptSectors(c.get(), whole.data(), s, 1), kSectorsDone);
    for (const auto& p : parts) {
      Bytes blocks(plain.begin() + 16 * p.first, plain.begin() + 16 * (p.first + p.count));
      const Bytes before = blocks;
      const int r = EncryptSectorBlocks(c.get(), blocks.data(), s, p.first, p.count);
      // The chained modes refuse every part and leave its bytes as they were.
      if (chained) {
        EXPECT_EQ(r, kSectorsNoMode);
        EXPECT_EQ(blocks, before);
        continue;
      }
      ASSERT_EQ(r, kSectorsDone) << p.first << "+" << p.count;
      EXPECT_EQ(blocks,
                Bytes(whole.begin() + 16 * p.first, whole.begin() + 16 * (p.first + p.count)))
          << "sector " << s << ", blocks " << p.first << "+" << p.count;
    }
    // Blocks beyond the sector's end are refused untouched.
    Bytes beyond(32, 1);
    // 31 + 2 ends one block past the sector and 33 starts past it. Both are refused in every mode,
    // chained or not.
    EXPECT_EQ(EncryptSectorBlocks(c.get(), beyond.data(), s, 31, 2), kSectorsNoMode);
    EXPECT_EQ(EncryptSectorBlocks(c.get(), beyond.data(), s, 33, 0), kSectorsNoMode);
    EXPECT_EQ(beyond, Bytes(32, 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, EveryMode,
                         ::testing::Combine(::testing::Values(Mode{6, 11}, Mode{5, 12}, Mode{6, 12},
                                                              Mode{6, 99}, Mode{4, 11}, Mode{4, 99},
                                                              Mode{2, 11}),
                                            ::testing::Bool()));

}  // namespace
}  // namespace vesp::crypto
