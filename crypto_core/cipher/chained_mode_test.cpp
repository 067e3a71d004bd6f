#include "crypto_core/cipher/chained_mode.h"

#include <gtest/gtest.h>

#include <cstring>

#include "crypto_core/cipher/cipher_test_support.h"
#include "crypto_core/cipher/sector_modes.h"
#include "platform/byte_order.h"

namespace vesp::crypto {

using vesp::platform::LoadLe32;
using vesp::platform::StoreLe32;

namespace {

using testing::Bytes;
using testing::ToHex;

// A second, deliberately plain reading of the chained mode: whitening over the 128 words,
// then each block XORed with the previous enciphered block's first two words (the first
// block with the whitened sector's last two words). It is written by the same hands as the
// product code, so a misreading shared by both would not be caught; it does catch slips in
// the in-place bookkeeping of the real routine.
Bytes ModelEncrypt(const KeyContext* c, Bytes sector, uint64_t number) {
  uint32_t w[128], o[128];
  for (int i = 0; i < 128; ++i) w[i] = LoadLe32(&sector[4 * i]);
  const uint64_t seed =
      (uint64_t{LoadLe32(c->tweakKey)} << 32 | LoadLe32(c->tweakKey + 4)) + number;
  uint32_t prev2 = static_cast<uint32_t>(seed >> 32), prev1 = static_cast<uint32_t>(seed);
  for (int i = 0; i < 128; ++i) {
    o[i] = w[i] ^ prev1 ^ prev2;
    prev2 = prev1;
    prev1 = o[i];
  }
  const int wordsPerBlock = c->cipher == CIPHER_AES ? 4 : 2;
  uint32_t c0 = o[126], c1 = o[127];
  for (int b = 0; b < 128 / wordsPerBlock; ++b) {
    uint8_t block[16];
    for (int k = 0; k < wordsPerBlock; ++k)
      StoreLe32(block + 4 * k, o[b * wordsPerBlock + k] ^ (k % 2 ? c1 : c0));
    EncryptCipherBlock(c->cipher, block, &c->blowfishSchedule, c->dataKeySchedule);
    std::memcpy(&sector[16 * b * wordsPerBlock / 4], block, 4 * wordsPerBlock);
    c0 = LoadLe32(block);
    c1 = LoadLe32(block + 4);
  }
  return sector;
}

class ChainedMode : public ::testing::TestWithParam<int32_t> {};

TEST_P(ChainedMode, MatchesTheModelAndRoundTrips) {
  std::mt19937_64 rng(42);
  for (int version : {2, 4}) {
    KeyContextOwner c = testing::MakeRandomContext(version, GetParam(), rng);
    for (uint64_t number :
         {uint64_t{1}, uint64_t{2}, uint64_t{0xFFFFFFFF}, uint64_t{1} << 32, ~uint64_t{0}}) {
      const Bytes plain = testing::RandomBytes(rng, 512);
      Bytes data = plain;
      ASSERT_EQ(EncryptSectors(c.get(), data.data(), number, 1), kSectorsDone);
      EXPECT_EQ(ToHex(data), ToHex(ModelEncrypt(c.get(), plain, number))) << number;
      ASSERT_EQ(DecryptSectors(c.get(), data.data(), number, 1), kSectorsDone);
      EXPECT_EQ(data, plain);
    }
  }
}

// Runs of sectors (Blowfish encrypts two at a time) equal the model sector by sector.
TEST_P(ChainedMode, RunsOfSectorsMatchTheModel) {
  std::mt19937_64 rng(45);
  KeyContextOwner c = testing::MakeRandomContext(4, GetParam(), rng);
  for (uint64_t count : {2, 3, 5}) {
    const Bytes plain = testing::RandomBytes(rng, 512 * count);
    Bytes data = plain;
    ASSERT_EQ(EncryptSectors(c.get(), data.data(), 40, count), kSectorsDone);
    for (uint64_t s = 0; s < count; ++s) {
      const Bytes one(plain.begin() + 512 * s, plain.begin() + 512 * (s + 1));
      EXPECT_EQ(ToHex(data.data() + 512 * s, 512), ToHex(ModelEncrypt(c.get(), one, 40 + s))) << s;
    }
    ASSERT_EQ(DecryptSectors(c.get(), data.data(), 40, count), kSectorsDone);
    EXPECT_EQ(data, plain);
  }
}

// The seed is computed in 64 bits: sectors 2^32 apart are encrypted differently.
TEST_P(ChainedMode, SectorsFourGibibytesApartDiffer) {
  std::mt19937_64 rng(43);
  KeyContextOwner c = testing::MakeRandomContext(4, GetParam(), rng);
  const Bytes plain(512, 0x5C);
  Bytes low = plain, high = plain;
  EncryptSectors(c.get(), low.data(), 7, 1);
  EncryptSectors(c.get(), high.data(), 7 + (uint64_t{1} << 32), 1);
  EXPECT_NE(low, high);
}

TEST_P(ChainedMode, RefusesOtherCiphers) {
  std::mt19937_64 rng(44);
  KeyContextOwner c = testing::MakeRandomContext(4, CIPHER_AES_XTS, rng);
  Bytes data(512, 1);
  EXPECT_EQ(ChainedEncryptSector(c.get(), data.data(), 1), -1);
  EXPECT_EQ(ChainedDecryptSector(c.get(), data.data(), 1), -1);
  EXPECT_EQ(data, Bytes(512, 1));
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ChainedMode, ::testing::Values(CIPHER_AES, CIPHER_BLOWFISH));

}  // namespace
}  // namespace vesp::crypto
