/*
 * Checks the PBKDF2 code against the RFC 6070 vectors and against OpenSSL's PKCS5_PBKDF2_HMAC at
 * the header parameters. It also checks that chosen blocks and short outputs equal the matching
 * bytes of the full derivation.
 */
#include "crypto_core/cipher/pbkdf2.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "crypto_core/cipher/cipher_test_support.h"

namespace vesp::crypto {
namespace {

using testing::Bytes;
using testing::ToHex;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Whole output of the general PBKDF2 from its single blocks.
std::string Derive(const Bytes& password, const Bytes& salt, uint32_t iterations, size_t length) {
  // Appends whole 20-byte blocks counted from 1 until the length is reached, then trims. For
  // length 25, blocks 1 and 2 give 40 bytes, cut to 25.
  Bytes out;
  for (uint32_t i = 1; out.size() < length; ++i) {
    uint8_t block[20];
    Pbkdf2BlockWithIterations(password.data(), password.size(), salt.data(), salt.size(), i,
                              iterations, block);
    out.insert(out.end(), block, block + 20);
  }
  out.resize(length);
  return ToHex(out);
}

// RFC 6070 (the 16777216-iteration case is left out for time).
TEST(Pbkdf2, ReproducesRfc6070) {
  EXPECT_EQ(Derive(Text("password"), Text("salt"), 1, 20),
            "0c60c80f961f0e71f3a9b524af6012062fe037a6");
  EXPECT_EQ(Derive(Text("password"), Text("salt"), 2, 20),
            "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
  EXPECT_EQ(Derive(Text("password"), Text("salt"), 4096, 20),
            "4b007901b765489abead49d926f721d065a429c1");
  EXPECT_EQ(Derive(Text("passwordPASSWORDpassword"), Text("saltSALTsaltSALTsaltSALTsaltSALTsalt"),
                   4096, 25),
            "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038");
  // Built element by element so the embedded zero bytes stay in. This shows that lengths come from
  // sizes, not from a terminator.
  EXPECT_EQ(Derive(Bytes{'p', 'a', 's', 's', 0, 'w', 'o', 'r', 'd'}, Bytes{'s', 'a', 0, 'l', 't'},
                   4096, 16),
            "56fa6aa75548099dcc37d7f03425e0c3");
}

Bytes OpenSslHeaderKey(const Bytes& password, const Bytes& salt) {
  Bytes out(256);
  // OpenSSL returns 1 on success. A failed EXPECT records the failure but out is still returned
  // and compared.
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                              static_cast<int>(password.size()), salt.data(),
                              static_cast<int>(salt.size()), 1000, EVP_sha1(), 256, out.data()),
            1);
  return out;
}

// Passwords of length 0 (empty), 1, one block, one past it and the longest the callers allow.
TEST(DeriveHeaderKey, AgreesWithOpenSslFor1000IterationsAnd256Bytes) {
  std::mt19937_64 rng(21);
  // 64 is the HMAC-SHA1 block size. At 65 the HMAC key is hashed first, so both sides of that rule
  // are covered, along with the empty password.
  for (size_t length : {0, 1, 64, 65, 100}) {
    const Bytes password = testing::RandomBytes(rng, length);
    const Bytes salt = testing::RandomBytes(rng, 20);
    Bytes mine(256);
    DeriveHeaderKey(password.data(), password.size(), salt.data(), mine.data(), mine.size());
    EXPECT_EQ(ToHex(mine), ToHex(OpenSslHeaderKey(password, salt))) << "password length " << length;
  }
}

TEST(DeriveHeaderKey, ChosenBlocksEqualTheFullDerivation) {
  std::mt19937_64 rng(5);
  const Bytes password = testing::RandomBytes(rng, 12);
  const Bytes salt = testing::RandomBytes(rng, 20);
  // 260 bytes are exactly 13 blocks, so block 13 starts at offset 20 * 12 = 240.
  Bytes full(260);  // 13 whole blocks
  DeriveHeaderKey(password.data(), password.size(), salt.data(), full.data(), full.size());

  // The check bytes dk[254], dk[255] are bytes 14 and 15 of block 13.
  EXPECT_EQ(HeaderKeyBlockOfByte(254), 13u);
  EXPECT_EQ(HeaderKeyBlockOfByte(255), 13u);
  EXPECT_EQ(HeaderKeyOffsetInBlock(254), 14u);
  uint8_t block13[20];
  ASSERT_TRUE(DeriveHeaderKeyBlocks(password.data(), password.size(), salt.data(), 13, 1, block13));
  EXPECT_EQ(ToHex(block13, 20), ToHex(full.data() + 240, 20));

  // The slot key dk[0..31] lies in blocks 1 and 2.
  uint8_t first[40];
  ASSERT_TRUE(DeriveHeaderKeyBlocks(password.data(), password.size(), salt.data(), 1, 2, first));
  EXPECT_EQ(ToHex(first, 40), ToHex(full.data(), 40));

  uint8_t single[20];
  // Pbkdf2Block uses the same 1000 iterations, so block 7 must equal bytes 120..139 (offset 20 *
  // 6).
  Pbkdf2Block(password.data(), password.size(), salt.data(), 7, single);
  EXPECT_EQ(ToHex(single, 20), ToHex(full.data() + 120, 20));

  // Both refused calls return false.
  EXPECT_FALSE(DeriveHeaderKeyBlocks(password.data(), password.size(), salt.data(), 0, 1, single));
  EXPECT_FALSE(DeriveHeaderKeyBlocks(password.data(), password.size(), salt.data(), 1, 0, single));
}

TEST(DeriveHeaderKey, ShortOutputIsThePrefixOfTheLongOne) {
  const Bytes password = Text("pw");
  const Bytes salt(20, 0x42);
  Bytes whole(256), part(33);
  DeriveHeaderKey(password.data(), password.size(), salt.data(), whole.data(), whole.size());
  DeriveHeaderKey(password.data(), password.size(), salt.data(), part.data(), part.size());
  // 33 bytes are 66 hex digits: all of block 1 plus the first 13 bytes of block 2. Each block
  // depends only on its index, so the shorter output is a prefix of the longer one.
  EXPECT_EQ(ToHex(part), ToHex(whole).substr(0, 66));
}

}  // namespace
}  // namespace vesp::crypto
