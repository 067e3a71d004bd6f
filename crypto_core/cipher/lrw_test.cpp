#include "crypto_core/cipher/lrw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "crypto_core/cipher/cipher_test_support.h"
#include "crypto_core/cipher/sector_modes.h"

namespace vesp::crypto {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::ToHex;

// IEEE P1619 draft vectors "LRW-32-AES 6" and "LRW-32-AES 7": C = E(P ^ T) ^ T with
// T = K2 (x) I.
struct LrwVector {
  const char* key;
  const char* k2;
  uint64_t index;
  const char* plain;
  const char* cipher;
};
const LrwVector kVectors[] = {
    {"f8d476ffd646ee6c2384cb1c77d6195dfef1a9f37bbc8d21a79c21f8cb900289",
     "a845348ec8c5b5f126f50e76fefd1b1e", 1, "30313233343536373839414243444546",
     "bd06b8e1db98899ec498e491cf1c702b"},
    {"fb7615b23d80891dd470980bc79584c8b2fb64ce6097878d17fce45a49e830b7",
     "6e7817e72d5e12d46064047af12f9e0c", uint64_t{1} << 33, "30313233343536373839414243444546",
     "5b908ec1abdd675f3d698a9553c89ce5"},
};

KeyContextOwner VectorContext(const LrwVector& v) {
  Bytes tweak = FromHex(v.k2);
  tweak.resize(32, 0);
  return testing::MakeContext(6, CIPHER_AES, FromHex(v.key), tweak);
}

TEST(Lrw, ReproducesTheP1619VectorsOnBothAesPaths) {
  for (bool ni : {false, true}) {
    testing::AesNiScope scope(ni);
    for (const auto& v : kVectors) {
      KeyContextOwner c = VectorContext(v);
      Bytes block = FromHex(v.plain);
      ASSERT_EQ(LrwEncrypt(c.get(), block.data(), v.index, 16, kLrwWidthAes), 0);
      EXPECT_EQ(ToHex(block), v.cipher);
      ASSERT_EQ(LrwDecrypt(c.get(), block.data(), v.index, 16, kLrwWidthAes), 0);
      EXPECT_EQ(ToHex(block), v.plain);
    }
  }
}

// Sector s uses block indices 32s+1 .. 32s+32: index 1 is block 0 of sector 0, index 2^33 is
// block 31 of sector 2^28-1.
TEST(Lrw, VectorsComeOutOfEncryptSectorsAtTheirBlockPositions) {
  const struct {
    uint64_t sector;
    int block;
  } where[] = {{0, 0}, {(uint64_t{1} << 28) - 1, 31}};
  for (int i = 0; i < 2; ++i) {
    KeyContextOwner c = VectorContext(kVectors[i]);
    Bytes sector(512, 0);
    const Bytes plain = FromHex(kVectors[i].plain);
    std::copy(plain.begin(), plain.end(), sector.begin() + 16 * where[i].block);
    ASSERT_EQ(EncryptSectors(c.get(), sector.data(), where[i].sector, 1), kSectorsDone);
    EXPECT_EQ(ToHex(sector.data() + 16 * where[i].block, 16), kVectors[i].cipher);
  }
}

TEST(LrwTables, MultiplyByOneAndTwoGiveK2AndK2TimesX) {
  const Bytes k2 = FromHex("a845348ec8c5b5f126f50e76fefd1b1e");
  uint8_t table[kLrwTable128Size];
  BuildLrwTable128(k2.data(), table);
  uint8_t out[16];
  LrwMultiply128(1, out, table);
  EXPECT_EQ(ToHex(out, 16), ToHex(k2));
  LrwMultiply128(2, out, table);
  // K2 shifted left by one bit as a big-endian number; its top bit is set, so 0x87 folds in.
  EXPECT_EQ(ToHex(out, 16), "508a691d918b6be24dea1cedfdfa36bb");
}

// The tables against a bit-by-bit field product (a direct reading of the field definition).
TEST(LrwTables, AgreeWithTheBitwiseFieldProduct) {
  std::mt19937_64 rng(77);
  for (int round = 0; round < 8; ++round) {
    const Bytes k2 = testing::RandomBytes(rng, 16);
    uint8_t t128[kLrwTable128Size], t64[kLrwTable64Size];
    BuildLrwTable128(k2.data(), t128);
    BuildLrwTable64(k2.data(), t64);
    for (int i = 0; i < 64; ++i) {
      const uint64_t index = i < 8 ? (uint64_t{0xFF} << (8 * i)) : rng() >> (rng() % 64);
      uint8_t be[16] = {};
      const auto b = LrwIndexToBigEndian(index);
      std::memcpy(be + 8, b.data(), 8);
      uint8_t expected[16], got[16];
      Gf128Multiply(k2.data(), be, expected);
      LrwMultiply128(index, got, t128);
      ASSERT_EQ(ToHex(got, 16), ToHex(expected, 16)) << index;
      Gf64Multiply(k2.data(), b.data(), expected);
      LrwMultiply64(index, got, t64);
      ASSERT_EQ(ToHex(got, 8), ToHex(expected, 8)) << index;
    }
  }
}

TEST(LrwTables, IndexToBigEndianCarriesThroughBytes) {
  EXPECT_EQ(ToHex(LrwIndexToBigEndian(255).data(), 8), "00000000000000ff");
  EXPECT_EQ(ToHex(LrwIndexToBigEndian(256).data(), 8), "0000000000000100");
  EXPECT_EQ(ToHex(LrwIndexToBigEndian(0x0102030405060708).data(), 8), "0102030405060708");
}

// Blocks that straddle a carry (index 255 -> 256, 2^32-1 -> 2^32) get the same tweak as
// when each is encrypted on its own.
TEST(Lrw, RunsAcrossIndexCarriesEqualSingleBlocks) {
  std::mt19937_64 rng(9);
  for (int32_t cipher : {CIPHER_AES, CIPHER_BLOWFISH}) {
    KeyContextOwner c = testing::MakeRandomContext(6, cipher, rng);
    const int width = cipher == CIPHER_AES ? kLrwWidthAes : kLrwWidthBlowfish;
    const uint32_t size = cipher == CIPHER_AES ? 16 : 8;
    for (uint64_t first : {uint64_t{250}, (uint64_t{1} << 32) - 5, ~uint64_t{0} - 3}) {
      const Bytes plain = testing::RandomBytes(rng, size * 70);
      Bytes run = plain, single = plain;
      LrwEncrypt(c.get(), run.data(), first, static_cast<uint32_t>(run.size()), width);
      for (uint32_t i = 0; i < 70; ++i)
        LrwEncrypt(c.get(), single.data() + size * i, first + i, size, width);
      EXPECT_EQ(run, single) << cipher << " " << first;
    }
  }
}

TEST(Lrw, RefusesAWidthThatDoesNotFitTheCipher) {
  std::mt19937_64 rng(2);
  KeyContextOwner aes = testing::MakeRandomContext(6, CIPHER_AES, rng);
  KeyContextOwner bf = testing::MakeRandomContext(6, CIPHER_BLOWFISH, rng);
  Bytes data(64, 0x21);
  EXPECT_EQ(LrwEncrypt(aes.get(), data.data(), 1, 64, kLrwWidthBlowfish), -1);
  EXPECT_EQ(LrwEncrypt(bf.get(), data.data(), 1, 64, kLrwWidthAes), -1);
  EXPECT_EQ(LrwEncrypt(aes.get(), data.data(), 1, 64, 3), -1);
  EXPECT_EQ(LrwDecrypt(aes.get(), data.data(), 1, 64, 0), -1);
  EXPECT_EQ(data, Bytes(64, 0x21));
}

TEST(BuildLrwTables, BuildsForItsTwoCodesAndRefusesOthers) {
  std::mt19937_64 rng(4);
  for (int32_t cipher : {CIPHER_AES, CIPHER_BLOWFISH}) {
    KeyContextOwner c = testing::MakeRandomContext(6, cipher, rng);
    EXPECT_EQ(BuildLrwTables(c.get()), 1);
  }
  for (int32_t cipher : {CIPHER_AES_XTS, 0, -99, 110, 33}) {
    KeyContextOwner c(AllocKeyContext());
    c->cipher = cipher;
    EXPECT_EQ(BuildLrwTables(c.get()), -1) << cipher;
  }
}

// The field helpers in the reflected representation.
TEST(GfReflected, MulXAndBitReversalFollowTheReflectedForm) {
  // x^0 reflected is the highest bit of byte 0; times x is one right shift.
  uint8_t e[16] = {0x80};
  Gf128MulX(e);
  EXPECT_EQ(e[0], 0x40);
  uint8_t top[16] = {};
  top[15] = 1;     // x^127
  Gf128MulX(top);  // x^128 = 1 + x + x^2 + x^7: reflected 0xE1 in byte 0
  EXPECT_EQ(ToHex(top, 16), "e1000000000000000000000000000000");
  uint8_t top64[8] = {};
  top64[7] = 1;
  Gf64MulX(top64);
  EXPECT_EQ(ToHex(top64, 8), "d800000000000000");
  uint8_t r[16] = {0x01};
  Reverse128Bits(r);
  EXPECT_EQ(ToHex(r, 16), "00000000000000000000000000000080");
  uint8_t r64[8] = {0x80, 0x01};
  Reverse64Bits(r64);
  EXPECT_EQ(ToHex(r64, 8), "0000000000008001");
}

// An independent model in Python, written from the definition (AES or Blowfish from
// python3-cryptography, the field product bit by bit): random sectors through
// EncryptSectors must match it. It shares the reading of the format with this code, so a
// misreading common to both would not be caught; the published vectors above guard the
// AES case.
TEST(Lrw, SectorsMatchAPythonModel) {
  std::mt19937_64 rng(61);
  for (int32_t cipher : {CIPHER_AES, CIPHER_BLOWFISH}) {
    const Bytes dataKey = testing::RandomBytes(rng, 32), tweakKey = testing::RandomBytes(rng, 32);
    KeyContextOwner c = testing::MakeContext(5, cipher, dataKey, tweakKey);
    const uint64_t sector = (uint64_t{1} << 27) + 3;
    const Bytes plain = testing::RandomBytes(rng, 1024);
    Bytes mine = plain;
    ASSERT_EQ(EncryptSectors(c.get(), mine.data(), sector, 2), kSectorsDone);
    std::ostringstream py;
    py << "import warnings\nwarnings.filterwarnings('ignore')\n"
          "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
       << "aes = " << (cipher == CIPHER_AES ? "True" : "False") << "\n"
       << "key = bytes.fromhex('" << ToHex(dataKey) << "')\n"
       << "tweak = bytes.fromhex('" << ToHex(tweakKey) << "')\n"
       << "data = bytes.fromhex('" << ToHex(plain) << "')\n"
       << "sector = " << sector << "\n"
       << R"PY(
n, poly = (128, 0x87) if aes else (64, 0x1B)
size = n // 8
k2 = int.from_bytes(tweak[:size], 'big')
def mul(a, b):
    r = 0
    for i in range(n):
        if (b >> i) & 1: r ^= a
        a <<= 1
        if a >> n: a = (a ^ (1 << n)) ^ poly
    return r
def swap(b):
    return b''.join(b[i:i+4][::-1] for i in range(0, len(b), 4))
if aes:
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    E = lambda b: enc.update(b)
else:
    enc = Cipher(algorithms.Blowfish(key), modes.ECB()).encryptor()
    E = lambda b: swap(enc.update(swap(b)))
out = b''
per = 512 // size
for s in range(len(data) // 512):
    for j in range(per):
        i = (sector + s) * per + 1 + j
        t = mul(k2, i).to_bytes(size, 'big')
        p = data[512*s + size*j: 512*s + size*(j+1)]
        x = bytes(a ^ b for a, b in zip(p, t))
        out += bytes(a ^ b for a, b in zip(E(x), t))
print(out.hex())
)PY";
    const std::string expected = testing::RunPython(py.str());
    ASSERT_FALSE(expected.empty()) << "python3 with python3-cryptography did not run";
    EXPECT_EQ(ToHex(mine), expected) << cipher;
  }
}

}  // namespace
}  // namespace vesp::crypto
