#include "crypto_core/cipher/xts.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "crypto_core/cipher/aes_ni.h"
#include "crypto_core/cipher/cipher_test_support.h"
#include "crypto_core/cipher/sector_modes.h"

namespace vesp::crypto {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::ToHex;

// OpenSSL's XTS over one data unit: key = Key1 || Key2, IV = unit number, 16 bytes LE.
Bytes OpenSslXts(const Bytes& dataKey, const Bytes& tweakKey, uint64_t unit, const Bytes& in,
                 bool encrypt) {
  Bytes key = dataKey;
  key.insert(key.end(), tweakKey.begin(), tweakKey.end());
  uint8_t iv[16] = {};
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<uint8_t>(unit >> (8 * i));
  Bytes out(in.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_256_xts(), nullptr, key.data(), iv, encrypt ? 1 : 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(Xts, AgreesWithOpenSslOverManySectorsAndRandomKeys) {
  std::mt19937_64 rng(1619);
  for (bool ni : {false, true}) {
    testing::AesNiScope scope(ni);
    for (int round = 0; round < 12; ++round) {
      const Bytes dataKey = testing::RandomBytes(rng, 32), tweakKey = testing::RandomBytes(rng, 32);
      KeyContextOwner c = testing::MakeContext(6, CIPHER_AES_XTS, dataKey, tweakKey);
      const uint64_t first = round < 4 ? round : rng() >> (round * 5);
      const uint64_t count = 1 + rng() % 40;
      const Bytes plain = testing::RandomBytes(rng, 512 * count);
      Bytes data = plain;
      ASSERT_EQ(EncryptSectors(c.get(), data.data(), first, count), kSectorsDone);
      for (uint64_t s = 0; s < count; ++s) {
        const Bytes p(plain.begin() + 512 * s, plain.begin() + 512 * (s + 1));
        ASSERT_EQ(ToHex(data.data() + 512 * s, 512),
                  ToHex(OpenSslXts(dataKey, tweakKey, first + s, p, true)))
            << "round " << round << " sector " << first + s;
      }
      ASSERT_EQ(DecryptSectors(c.get(), data.data(), first, count), kSectorsDone);
      ASSERT_EQ(data, plain);
    }
  }
}

// A data unit shorter than a sector: every count of blocks the table path groups
// differently (one, two or three side by side) agrees with OpenSSL.
TEST(Xts, ShortDataUnitsAgreeWithOpenSsl) {
  std::mt19937_64 rng(32);
  testing::AesNiScope scope(false);
  for (const uint32_t blocks : {1u, 2u, 3u, 4u, 5u, 7u, 31u}) {
    const Bytes dataKey = testing::RandomBytes(rng, 32), tweakKey = testing::RandomBytes(rng, 32);
    KeyContextOwner c = testing::MakeContext(6, CIPHER_AES_XTS, dataKey, tweakKey);
    const Bytes plain = testing::RandomBytes(rng, 16 * blocks);
    Bytes data = plain;
    ASSERT_EQ(XtsEncrypt(c.get(), data.data(), 77, 16 * blocks), 0);
    EXPECT_EQ(ToHex(data.data(), data.size()),
              ToHex(OpenSslXts(dataKey, tweakKey, 77, plain, true)))
        << blocks << " blocks";
    ASSERT_EQ(XtsDecrypt(c.get(), data.data(), 77, 16 * blocks), 0);
    EXPECT_EQ(data, plain) << blocks << " blocks";
  }
}

// IEEE 1619-2007 vectors 10 to 14: XTS-AES-256, data units ff .. ffffffffff, plaintext
// 00..ff twice. Compared by the SHA-256 of the published 512-byte ciphertexts, and for
// vector 10 also its first 32 bytes.
TEST(Xts, ReproducesIeee1619Vectors10To14) {
  const Bytes key1 = FromHex("2718281828459045235360287471352662497757247093699959574966967627");
  const Bytes key2 = FromHex("3141592653589793238462643383279502884197169399375105820974944592");
  Bytes counting(512);
  for (int i = 0; i < 512; ++i) counting[i] = static_cast<uint8_t>(i);
  const struct {
    uint64_t unit;
    const char* sha256;
  } vectors[] = {
      {0xff, "e97e974fa393af794f7a4684395814cf820de60a01eaec677d87b452e316b364"},
      {0xffff, "def4fad29e95dfe1a24b1ad4620f86d7be094cced5b19e0b121aa82d9e6baf98"},
      {0xffffff, "8bf44861a081dd660d91ce615b5cdfb4d5df9d72c3025c12e67cc0ae097fa5d5"},
      {0xffffffff, "c706140a11affda7402234f5e6331eacbfeb687d8e80d83962691823bb3636f0"},
      {0xffffffffff, "afba71abc4e95b186d89a63a5437c1bafcfd1a18ca273970c534aba4f8d05282"},
  };
  for (bool ni : {false, true}) {
    testing::AesNiScope scope(ni);
    KeyContextOwner c = testing::MakeContext(6, CIPHER_AES_XTS, key1, key2);
    for (const auto& v : vectors) {
      Bytes data = counting;
      ASSERT_EQ(XtsEncrypt(c.get(), data.data(), v.unit, 512), 0);
      uint8_t digest[32];
      SHA256(data.data(), data.size(), digest);
      EXPECT_EQ(ToHex(digest, 32), v.sha256) << std::hex << v.unit;
      if (v.unit == 0xff) {
        EXPECT_EQ(ToHex(data.data(), 32),
                  "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b");
      }
      ASSERT_EQ(XtsDecrypt(c.get(), data.data(), v.unit, 512), 0);
      EXPECT_EQ(data, counting);
    }
  }
}

TEST(Xts, WholeBlocksOnlyAndNothingBelowOneBlock) {
  std::mt19937_64 rng(3);
  KeyContextOwner c = testing::MakeRandomContext(6, CIPHER_AES_XTS, rng);
  const Bytes plain = testing::RandomBytes(rng, 100);
  Bytes data = plain;
  XtsEncrypt(c.get(), data.data(), 9, 15);
  EXPECT_EQ(data, plain);
  XtsEncrypt(c.get(), data.data(), 9, 100);  // 6 blocks, 4 bytes left as they are
  EXPECT_EQ(Bytes(data.begin() + 96, data.end()), Bytes(plain.begin() + 96, plain.end()));
  EXPECT_NE(Bytes(data.begin(), data.begin() + 96), Bytes(plain.begin(), plain.begin() + 96));
  XtsDecrypt(c.get(), data.data(), 9, 100);
  EXPECT_EQ(data, plain);
}

TEST(XtsTablePath, EqualsTheOrdinaryRoutinesAtSector718) {
  std::mt19937_64 rng(718);
  KeyContextOwner c = testing::MakeRandomContext(6, CIPHER_AES_XTS, rng);
  const Bytes plain = testing::RandomBytes(rng, 512 * 5);
  for (bool ni : {false, true}) {
    testing::AesNiScope scope(ni);
    Bytes ordinary = plain, table = plain;
    EncryptSectors(c.get(), ordinary.data(), kSpeedTestSectorNumber, 5);
    ASSERT_EQ(XtsEncryptTablePath(c.get(), table.data(), static_cast<uint32_t>(table.size())), 0);
    EXPECT_EQ(table, ordinary);
    ASSERT_EQ(XtsDecryptTablePath(c.get(), table.data(), static_cast<uint32_t>(table.size())), 0);
    EXPECT_EQ(table, plain);
  }
}

TEST(XtsTablePath, ActsOnlyForCode12) {
  std::mt19937_64 rng(5);
  KeyContextOwner c = testing::MakeRandomContext(6, CIPHER_AES, rng);
  Bytes data(512, 0x44);
  EXPECT_EQ(XtsEncryptTablePath(c.get(), data.data(), 512), -1);
  EXPECT_EQ(XtsDecryptTablePath(c.get(), data.data(), 512), -1);
  EXPECT_EQ(data, Bytes(512, 0x44));
}

}  // namespace
}  // namespace vesp::crypto
