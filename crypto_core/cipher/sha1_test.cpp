/*
 * Gtest checks for SHA-1 and HMAC-SHA1. They cover published digests, digests built from split
 * updates, the wipe in Sha1Final and the processor compression against the portable one. They also
 * run HMAC vectors through both the one-shot call and a prepared key, compare keys around the
 * 64-byte block size with Python, and check the MacDigest shortcut.
 */
#include "crypto_core/cipher/sha1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto_core/cipher/cipher_test_support.h"
#include "crypto_core/cipher/hmac_sha1.h"
#include "crypto_core/cipher/sha1_compress.h"

namespace vesp::crypto {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::ToHex;

// Hex digest of a whole message in one call.
std::string Digest(const Bytes& message) {
  uint8_t d[20];
  Sha1(message.data(), message.size(), d);
  return ToHex(d, 20);
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Sha1, ReproducesTheFips180Examples) {
  EXPECT_EQ(Digest(Text("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Digest(Text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // The million bytes pass through many full blocks straight from the caller's buffer, and the
  // empty message checks the padding alone.
  EXPECT_EQ(Digest(Bytes(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(Digest({}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Sha1, SplitUpdatesGiveTheSameDigestAsOneUpdate) {
  std::mt19937_64 rng(7);
  const Bytes message = testing::RandomBytes(rng, 300);
  const std::string whole = Digest(message);
  // Split points next to 56 and 64 put the later updates onto a partly filled buffer, or onto one
  // that has just been emptied.
  for (size_t first : {0, 1, 55, 56, 63, 64, 65, 127, 128, 200, 300}) {
    for (size_t second : {0, 1, 9, 64, 100}) {
      // Combinations that run past the 300-byte message are skipped.
      if (first + second > message.size()) continue;
      Sha1Context c;
      Sha1Init(&c);
      Sha1Update(&c, message.data(), first);
      Sha1Update(&c, message.data() + first, second);
      Sha1Update(&c, message.data() + first + second, message.size() - first - second);
      uint8_t d[20];
      Sha1Final(d, &c);
      EXPECT_EQ(ToHex(d, 20), whole) << first << "+" << second;
    }
  }
}

TEST(Sha1, FinalWipesTheContext) {
  Sha1Context c;
  Sha1Init(&c);
  Sha1Update(&c, reinterpret_cast<const uint8_t*>("secret"), 6);
  uint8_t d[20];
  Sha1Final(d, &c);
  // Every byte of state, count and buffer must be zero after Final, which relies on its second
  // wipe.
  const Sha1Context zero{};
  EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
}

TEST(Sha1, ProcessorCompressionEqualsThePortableOne) {
  if (!HasShaInstructions()) GTEST_SKIP() << "this processor has no SHA instructions";
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    uint32_t words[16], a[5], b[5];
    for (auto& w : words) w = static_cast<uint32_t>(rng());
    // Random starting states as well as random words, so the comparison is not limited to the
    // standard initial values.
    for (int i = 0; i < 5; ++i) a[i] = b[i] = static_cast<uint32_t>(rng());
    Sha1CompressWords(a, words);
    Sha1CompressWordsPortable(b, words);
    ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << round;
  }
}

struct HmacCase {
  Bytes key;
  Bytes data;
  const char* mac;
};

// RFC 2202, section 3.
TEST(HmacSha1, ReproducesRfc2202) {
  const HmacCase cases[] = {
      {Bytes(20, 0x0b), Text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Text("Jefe"), Text("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {Bytes(20, 0x0c), Text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {Bytes(80, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {Bytes(80, 0xaa),
       Text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const auto& c : cases) {
    uint8_t mac[20];
    HmacSha1(c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac);
    EXPECT_EQ(ToHex(mac, 20), c.mac);
    // Each case also goes through a key prepared once, which must give the same MAC.
    HmacSha1Key prepared(c.key.data(), c.key.size());
    prepared.Mac(c.data.data(), c.data.size(), mac);
    EXPECT_EQ(ToHex(mac, 20), c.mac);
  }
}

// A key of exactly one block is used as it is, one byte more is hashed first; the
// reference is Python's hmac module.
TEST(HmacSha1, KeysAtTheBlockBoundaryMatchPython) {
  const std::string out = testing::RunPython(
      "import hmac, hashlib\n"
      "for n in (63, 64, 65):\n"
      "    print(hmac.new(bytes(range(n)), b'boundary', hashlib.sha1).hexdigest())\n");
  // An empty output means Python did not run, and the test stops instead of comparing.
  ASSERT_FALSE(out.empty()) << "python3 did not run";
  std::string mine;
  for (size_t n : {63, 64, 65}) {
    Bytes key(n);
    for (size_t i = 0; i < n; ++i) key[i] = static_cast<uint8_t>(i);
    uint8_t mac[20];
    HmacSha1(key.data(), n, reinterpret_cast<const uint8_t*>("boundary"), 8, mac);
    if (!mine.empty()) mine += "\n";
    mine += ToHex(mac, 20);
  }
  EXPECT_EQ(mine, out);
}

TEST(HmacSha1, DigestShortcutEqualsTheGeneralMac) {
  std::mt19937_64 rng(3);
  // Key lengths 0, 5, 64 and 100 cover an empty key, a short key, a key of exactly one block and a
  // key longer than a block.
  for (size_t keyLength : {0, 5, 64, 100}) {
    const Bytes key = testing::RandomBytes(rng, keyLength);
    // Twenty bytes, the digest size, because MacDigest takes no length.
    const Bytes message = testing::RandomBytes(rng, 20);
    HmacSha1Key prepared(key.data(), key.size());
    uint8_t a[20], b[20];
    prepared.Mac(message.data(), 20, a);
    prepared.MacDigest(message.data(), b);
    EXPECT_EQ(ToHex(a, 20), ToHex(b, 20));
  }
}

}  // namespace
}  // namespace vesp::crypto
