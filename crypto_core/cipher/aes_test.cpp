/*
 * Tests the AES code against published examples and against OpenSSL. The table path and, where the
 * processor has AES instructions, the processor path must reproduce the FIPS 197 example, expand
 * keys as published and refuse a schedule with an unknown round-count byte. Schedules builds both
 * schedules from one key, and the cross checks feed one path's output to the other path. Tests
 * that need the processor instructions skip themselves or narrow their checks when
 * HasAesNiInstructions reports none.
 */
#include "crypto_core/cipher/aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "crypto_core/cipher/aes_ni.h"
#include "crypto_core/cipher/cipher_test_support.h"

namespace vesp::crypto {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::ToHex;

// FIPS 197 appendix C.3.
const char* kC3Key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* kC3Plain = "00112233445566778899aabbccddeeff";
const char* kC3Cipher = "8ea2b7ca516745bfeafc49904b496089";

// A macro rather than a helper function, because GTEST_SKIP returns from the function it is
// written in, and only a return from the test body ends the test.
#define SKIP_WITHOUT_AES_NI() \
  if (!HasAesNiInstructions()) GTEST_SKIP() << "this processor has no AES instructions"

// Both schedules are expanded from the same key bytes; every test passes enc to encryption calls
// and dec to decryption calls.
struct Schedules {
  AesSchedule enc, dec;
  explicit Schedules(const Bytes& key) {
    AesExpandEncryptKey(key.data(), &enc);
    AesExpandDecryptKey(key.data(), &dec);
  }
};

TEST(AesTable, ReproducesFips197C3) {
  const Schedules s(FromHex(kC3Key));
  Bytes block = FromHex(kC3Plain);
  EXPECT_EQ(AesEncryptBlock(block.data(), block.data(), &s.enc), 0);
  EXPECT_EQ(ToHex(block), kC3Cipher);
  EXPECT_EQ(AesDecryptBlock(block.data(), block.data(), &s.dec), 0);
  EXPECT_EQ(ToHex(block), kC3Plain);
}

// FIPS 197 appendix A.3: the expanded words w[0..59] of the AES-256 example key, each word
// written as its four bytes in order.
TEST(AesSchedule, ReproducesTheFips197A3KeyExpansion) {
  // 60 words of 4 bytes give 240 bytes, or 480 hex digits, which is the length handed to ToHex
  // below.
  const char* words =
      "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"
      "9ba354118e6925afa51a8b5f2067fcdea8b09c1a93d194cdbe49846eb75d5b9a"
      "d59aecb85bf3c917fee94248de8ebe96b5a9328a2678a647983122292f6c79b3"
      "812c81addadf48ba24360af2fab8b46498c5bfc9bebd198e268c3ba709e04214"
      "68007bacb2df331696e939e46c518d80c814e20476a9fb8a5025c02d59c58239"
      "de1369676ccc5a71fa2563959674ee155886ca5d2e2f31d77e0af1fa27cf73c3"
      "749c47ab18501ddae2757e4f7401905acafaaae3e4d59b349adf6acebd10190d"
      "fe4890d1e6188d0b046df344706c631e";
  AesSchedule s;
  EXPECT_EQ(
      AesExpandEncryptKey(
          FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4").data(), &s),
      0);
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(s.words), 240), words);
  // 224 equals 16 × 14, where 14 is the round count of AES-256; the accepted values 160 and 192
  // follow the same pattern.
  EXPECT_EQ(s.roundCountByte, 224);
}

TEST(AesSchedule, DecryptionScheduleRunsTheRoundKeysBackwards) {
  const Schedules s(FromHex(kC3Key));
  // Each word is 4 bytes, so offset 56 is the start of round key 14, the last of 15, and 16 bytes
  // is one whole round key.
  EXPECT_EQ(std::memcmp(s.dec.words, s.enc.words + 56, 16), 0);      // last round key first
  EXPECT_EQ(std::memcmp(s.dec.words + 56, s.enc.words, 16), 0);      // first round key last
  // The inner decryption keys have gone through InvMixColumns, so they differ from the matching
  // encryption keys; this check only shows that they are not plain copies.
  EXPECT_NE(std::memcmp(s.dec.words + 4, s.enc.words + 52, 16), 0);  // InvMixColumns between
  EXPECT_EQ(s.dec.roundCountByte, 224);
}

// out starts as sixteen 0x77 bytes, so any write before the refusal would show in the final
// comparison.
TEST(AesTable, RefusesAnUnknownRoundCountWithoutWriting) {
  Schedules s(FromHex(kC3Key));
  // The bad values sit on each side of the accepted 160 and 224, plus the extremes 0, 1 and 255.
  for (uint8_t bad : {0, 1, 159, 161, 223, 225, 255}) {
    s.enc.roundCountByte = bad;
    s.dec.roundCountByte = bad;
    Bytes in = FromHex(kC3Plain), out(16, 0x77);
    EXPECT_EQ(AesEncryptBlock(in.data(), out.data(), &s.enc), -1);
    EXPECT_EQ(AesDecryptBlock(in.data(), out.data(), &s.dec), -1);
    EXPECT_EQ(out, Bytes(16, 0x77));
  }
  // For the accepted values only the return code is checked, not the ciphertext.
  for (uint8_t good : {160, 192, 224}) {
    s.enc.roundCountByte = good;
    Bytes block = FromHex(kC3Plain);
    EXPECT_EQ(AesEncryptBlock(block.data(), block.data(), &s.enc), 0);
  }
}

TEST(AesNi, ReproducesFips197C3) {
  SKIP_WITHOUT_AES_NI();
  const Schedules s(FromHex(kC3Key));
  Bytes block = FromHex(kC3Plain);
  AesNiEncryptBlock(&s.enc, block.data());
  EXPECT_EQ(ToHex(block), kC3Cipher);
  AesNiDecryptBlock(&s.dec, block.data());
  EXPECT_EQ(ToHex(block), kC3Plain);
}

// ECB takes no IV, and with padding turned off a whole number of blocks comes out the same length;
// the spare 16 bytes are cut away by the resize to n + m.
Bytes OpenSslEcb(const Bytes& key, const Bytes& data) {
  Bytes out(data.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n + m);
  return out;
}

// Random keys and data: OpenSSL's ECB, the table path and the processor path agree, and
// each path decrypts what the other encrypted.
TEST(Aes, BothPathsAgreeWithOpenSslAndWithEachOther) {
  std::mt19937_64 rng(97);
  const bool ni = HasAesNiInstructions() == 1;
  if (!ni) std::printf("this processor has no AES instructions: only the table path is checked\n");
  for (int round = 0; round < 24; ++round) {
    const Bytes key = testing::RandomBytes(rng, 32);
    // round % 9 runs from 0 to 8, so the sizes go from 512 to 640 bytes in 16-byte steps; round 5,
    // for example, gives 592 bytes, which is 37 blocks.
    const Bytes plain = testing::RandomBytes(rng, 512 + 16 * (round % 9));
    const uint32_t blocks = static_cast<uint32_t>(plain.size() / 16);
    const Schedules s(key);
    const Bytes expected = OpenSslEcb(key, plain);

    Bytes table = plain;
    AesEncryptBlocksTable(&s.enc, table.data(), blocks);
    ASSERT_EQ(ToHex(table), ToHex(expected));
    if (ni) {
      Bytes fast = plain;
      AesNiEncryptBlocks(&s.enc, fast.data(), blocks);
      ASSERT_EQ(ToHex(fast), ToHex(expected));
      // The sector calls take no length, so only the first 512 bytes (32 blocks) are used, and
      // they are compared with the first 1024 hex digits.
      Bytes sector(plain.begin(), plain.begin() + 512);
      AesNiEncryptSector(&s.enc, sector.data());
      ASSERT_EQ(ToHex(sector), ToHex(expected).substr(0, 1024));
      AesNiDecryptSector(&s.dec, sector.data());
      ASSERT_EQ(ToHex(sector), ToHex(plain).substr(0, 1024));
      // table still holds the table path's ciphertext and fast holds the processor path's
      // ciphertext, so each one is decrypted by the other path.
      AesNiDecryptBlocks(&s.dec, table.data(), blocks);  // table-encrypted, processor-decrypted
      ASSERT_EQ(table, plain);
      AesDecryptBlocksTable(&s.dec, fast.data(), blocks);  // and the other way round
      ASSERT_EQ(fast, plain);
    } else {
      AesDecryptBlocksTable(&s.dec, table.data(), blocks);
      ASSERT_EQ(table, plain);
    }
  }
}

// Each block has its own 16 bytes of whitening W, and the expected result E(P ^ W) ^ W is built
// from explicit XORs around plain table encryption.
TEST(Aes, WhitenedBlocksAreEncryptBetweenTwoXors) {
  std::mt19937_64 rng(5);
  const Bytes key = testing::RandomBytes(rng, 32);
  const Schedules s(key);
  const Bytes plain = testing::RandomBytes(rng, 16 * 45);
  const Bytes white = testing::RandomBytes(rng, plain.size());
  Bytes expected = plain;
  for (size_t i = 0; i < plain.size(); ++i) expected[i] ^= white[i];
  AesEncryptBlocksTable(&s.enc, expected.data(), 45);
  for (size_t i = 0; i < plain.size(); ++i) expected[i] ^= white[i];

  Bytes table = plain;
  AesEncryptBlocksWhitenedTable(&s.enc, table.data(), white.data(), 45);
  EXPECT_EQ(table, expected);
  AesDecryptBlocksWhitenedTable(&s.dec, table.data(), white.data(), 45);
  EXPECT_EQ(table, plain);
  // Without processor instructions the test ends here and passes on the table checks alone.
  if (!HasAesNiInstructions()) return;
  Bytes fast = plain;
  AesNiEncryptBlocksWhitened(&s.enc, fast.data(), white.data(), 45);
  EXPECT_EQ(fast, expected);
  AesNiDecryptBlocksWhitened(&s.dec, fast.data(), white.data(), 45);
  EXPECT_EQ(fast, plain);
}

}  // namespace
}  // namespace vesp::crypto
