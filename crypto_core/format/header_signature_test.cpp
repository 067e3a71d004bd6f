/*
 * Checks the signature functions against fixed byte patterns. The magic lookup must accept exactly
 * four spellings, and the parser must normalise bytes 4-5 whatever the reserved bytes hold. An
 * unknown magic must leave the caller's code untouched. The builder must overwrite a whole sector,
 * and every search row must come back unchanged through build and parse.
 */
#include "crypto_core/format/header_signature.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto_core/format/header_records.h"

using namespace vesp::crypto;

TEST(HeaderSignature, VersionComesFromTheFourMagicsOnly) {
  struct Case {
    const char* magic;
    int32_t version;
  };
  // Lower case, a wrong first letter and the unlisted digits 3 and 1 must all give -1, because the
  // magic is compared byte for byte.
  const Case cases[] = {{"TWL6", 6},  {"TWL5", 5},  {"TWL4", 4},  {"TWL2", 2},     {"TWL3", -1},
                        {"TWL1", -1}, {"twl6", -1}, {"XWL6", -1}, {"\0\0\0\0", -1}};
  for (const Case& c : cases)
    EXPECT_EQ(HeaderVersionFromMagic(reinterpret_cast<const uint8_t*>(c.magic)), c.version)
        << c.magic;
}

TEST(HeaderSignature, ParseNormalisesTheBigEndianCodeAndIgnoresReservedBytes) {
  struct Case {
    uint8_t hi, lo;
    int32_t code;
  };
  // Each row holds the two raw bytes and the code that NormalizeCipherCode is expected to give for
  // them; -99 is what the three unrecognised pairs become.
  const Case cases[] = {{0, 11, 11}, {0, 12, 12},  {0, 99, 99},  {0, 32, 33},      {0, 110, 110},
                        {0, 0, 0},   {0, 13, -99}, {11, 0, -99}, {0xFF, 0xFF, -99}};
  for (const Case& c : cases) {
    // Bytes 6-15 are set to 1..10 on purpose, so any check of the reserved bytes would make this
    // test fail.
    uint8_t sig[16] = {'T', 'W', 'L', '5', c.hi, c.lo, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    int32_t version = 0, code = 1234;
    EXPECT_EQ(ParseHeaderSignature(sig, &version, &code), 0);
    EXPECT_EQ(version, 5);
    EXPECT_EQ(code, c.code) << int(c.hi) << "/" << int(c.lo);
  }
}

TEST(HeaderSignature, ParseOfAnUnknownMagicGivesFourAndLeavesTheCode) {
  // The aggregate initialiser zero-fills bytes 6-15; only the unknown digit '7' makes this case
  // differ.
  uint8_t sig[16] = {'T', 'W', 'L', '7', 0, 11};
  int32_t version = 0, code = 1234;
  // The value 4 is kSlotUnsupported, and -1 is HEADER_UNKNOWN.
  EXPECT_EQ(ParseHeaderSignature(sig, &version, &code), 4);
  EXPECT_EQ(version, -1);
  EXPECT_EQ(code, 1234);
}

TEST(HeaderSignature, ParseOfVersionTwoStillNormalisesBytesFourAndFive) {
  // Bytes 0x01 0x40 make 320 big-endian, which is not a recognised code, so it normalises to -99
  // even under a version-2 magic.
  uint8_t sig[16] = {'T', 'W', 'L', '2', 0x01, 0x40};
  int32_t version = 0, code = 0;
  EXPECT_EQ(ParseHeaderSignature(sig, &version, &code), 0);
  EXPECT_EQ(version, 2);
  EXPECT_EQ(code, -99);
}

TEST(HeaderSignature, BuildGivesRowZeroFollowedByZeros) {
  // Filling the sector with 0xAA proves that BuildHeaderSignature overwrites all 512 bytes rather
  // than only the first 16.
  std::vector<uint8_t> sector(512, 0xAA);
  EXPECT_EQ(BuildHeaderSignature(sector.data(), 6, 12), 0);
  uint8_t row0[16];
  SignatureRowBytes(0, row0);
  EXPECT_EQ(std::memcmp(sector.data(), row0, 16), 0);
  const uint8_t expected[16] = {'T', 'W', 'L', '6', 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(sector.data(), expected, 16), 0);
  for (size_t i = 16; i < 512; ++i) ASSERT_EQ(sector[i], 0) << i;
}

TEST(HeaderSignature, BuildWritesNoMagicForOtherVersions) {
  for (int32_t version : {2, 3, 7, -1}) {
    std::vector<uint8_t> sector(512, 0xAA);
    BuildHeaderSignature(sector.data(), version, 99);
    // OR-ing the four magic bytes checks that all four are zero in one comparison.
    EXPECT_EQ(sector[0] | sector[1] | sector[2] | sector[3], 0);
    EXPECT_EQ(sector[4], 0);
    EXPECT_EQ(sector[5], 99);
  }
}

TEST(HeaderSignature, EveryRowRoundTripsThroughBuildAndParse) {
  // Each row is built from its own version and code and must equal its pattern bytes. It must also
  // parse back to the same pair, so the code must already be in normalised form.
  for (int row = 0; row < kSignatureRowCount; ++row) {
    uint8_t sector[512];
    BuildHeaderSignature(sector, kSignatureRows[row].version, kSignatureRows[row].cipherCode);
    uint8_t pattern[16];
    SignatureRowBytes(row, pattern);
    EXPECT_EQ(std::memcmp(sector, pattern, 16), 0) << row;
    int32_t version = 0, code = 0;
    ASSERT_EQ(ParseHeaderSignature(sector, &version, &code), 0);
    EXPECT_EQ(version, kSignatureRows[row].version);
    EXPECT_EQ(code, kSignatureRows[row].cipherCode);
  }
}
