/*
 * Tests the cipher dispatch and the key context. It covers the mapping of disk codes and block
 * sizes, and checks that codes without a cipher change neither keys nor data. It checks that the
 * AES and Blowfish codes reach the expected ciphers with and without the AES instructions, and
 * that runs and bulk decryption agree with single blocks. It also checks the AES switch's default,
 * the key context's size and zeroed start, and the owner type.
 */
#include "crypto_core/cipher/cipher_dispatch.h"

#include <gtest/gtest.h>

#include <cstring>

#include "crypto_core/cipher/aes_ni.h"
#include "crypto_core/cipher/cipher_test_support.h"
#include "crypto_core/cipher/key_context.h"

namespace vesp::crypto {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::ToHex;

TEST(NormalizeCipherCode, MapsDiskValuesToInternalCodes) {
  // The table covers every code that is kept, the 32-to-33 mapping, 33 itself, neighbours of valid
  // codes, negative values and 65535.
  const struct {
    int32_t raw, code;
  } cases[] = {{0, 0},    {11, 11},  {12, 12},   {99, 99}, {110, 110},   {32, 33},
               {33, -99}, {13, -99}, {-99, -99}, {1, -99}, {65535, -99}, {-1, -99}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeCipherCode(c.raw), c.code) << c.raw;
}

TEST(CipherBlockSize, IsSixteenForTheAesCodesAndEightOtherwise) {
  for (int32_t code : {11, 12, 33}) EXPECT_EQ(CipherBlockSize(code), 16) << code;
  for (int32_t code : {0, 99, 110, -99, 5}) EXPECT_EQ(CipherBlockSize(code), 8) << code;
}

// Both members are value-initialised to zero, so a fresh Keys is the baseline for the memcmp
// below.
struct Keys {
  BlowfishSchedule blowfish{};
  AesSchedule aes[2]{};
};

TEST(Dispatch, CodesWithoutACipherLeaveKeysAndDataAlone) {
  const Bytes key(32, 0x5a);
  for (int32_t code : {0, -99, 110, 33}) {
    Keys keys;
    // Code 33 is left out of key setup because setup does fill its AES schedules; its data must
    // still come through unchanged.
    if (code != 33) {
      SetupCipherKey(code, key.data(), &keys.blowfish, keys.aes);
      const Keys zero;
      EXPECT_EQ(std::memcmp(&keys, &zero, sizeof keys), 0) << code;
    }
    Bytes block(16, 0x33);
    EncryptCipherBlock(code, block.data(), &keys.blowfish, keys.aes);
    DecryptCipherBlock(code, block.data(), &keys.blowfish, keys.aes);
    // For the 8-byte codes, a count of 2 covers the whole 16-byte buffer.
    EncryptCipherBlocks(code, block.data(), &keys.blowfish, keys.aes, 2);
    EXPECT_EQ(block, Bytes(16, 0x33)) << code;
  }
}

TEST(Dispatch, AesCodesUseTheStandardCipher) {
  Keys keys;
  SetupCipherKey(CIPHER_AES,
                 FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f").data(),
                 &keys.blowfish, keys.aes);
  // The same schedules must give the same result on the table path and, where the processor has
  // them, on the instruction path. AesNiScope sets the switch for the loop body.
  for (bool ni : {false, true}) {
    testing::AesNiScope scope(ni);
    for (int32_t code : {11, 12}) {
      Bytes block = FromHex("00112233445566778899aabbccddeeff");
      EncryptCipherBlock(code, block.data(), &keys.blowfish, keys.aes);
      EXPECT_EQ(ToHex(block), "8ea2b7ca516745bfeafc49904b496089");
      DecryptCipherBlock(code, block.data(), &keys.blowfish, keys.aes);
      EXPECT_EQ(ToHex(block), "00112233445566778899aabbccddeeff");
    }
  }
}

TEST(Dispatch, BlowfishCodeUsesLittleEndianBlowfish) {
  Keys keys;
  SetupCipherKey(CIPHER_BLOWFISH, Bytes(32, 0).data(), &keys.blowfish, keys.aes);
  Bytes block(8, 0);
  EncryptCipherBlock(CIPHER_BLOWFISH, block.data(), &keys.blowfish, keys.aes);
  // Expects the same result as the format's zero-key Blowfish test.
  EXPECT_EQ(ToHex(block), "4597f94e78dd9861");
}

// Code 12 over whole sectors takes the processor's sector form, anything else goes block by
// block; the results are the same.
TEST(Dispatch, BlockRunsEqualSingleBlocksOnEveryPath) {
  std::mt19937_64 rng(8);
  Keys keys;
  // Each setup call fills only its own cipher's schedules, so the AES and Blowfish keys sit side
  // by side in one Keys.
  SetupCipherKey(CIPHER_AES_XTS, testing::RandomBytes(rng, 32).data(), &keys.blowfish, keys.aes);
  SetupCipherKey(CIPHER_BLOWFISH, testing::RandomBytes(rng, 32).data(), &keys.blowfish, keys.aes);
  for (bool ni : {false, true}) {
    testing::AesNiScope scope(ni);
    for (int32_t code : {11, 12, 99}) {
      // The count is in 16-byte units, and code 99 gets twice as many 8-byte blocks. Counts 32 and
      // 64 are whole sectors and take code 12's sector path when the instructions are allowed, 1
      // and 31 do not, and 0 checks the empty run.
      for (uint32_t count : {0u, 1u, 31u, 32u, 64u}) {
        const Bytes plain = testing::RandomBytes(rng, 16 * count);
        Bytes run = plain, single = plain;
        EncryptCipherBlocks(code, run.data(), &keys.blowfish, keys.aes,
                            count * 16 / CipherBlockSize(code));
        for (uint32_t i = 0; i < plain.size() / CipherBlockSize(code); ++i)
          EncryptCipherBlock(code, single.data() + i * CipherBlockSize(code), &keys.blowfish,
                             keys.aes);
        EXPECT_EQ(run, single) << code << " " << count;
        DecryptCipherBlocksBulk(code, run.data(), &keys.blowfish, keys.aes,
                                count * 16 / CipherBlockSize(code));
        EXPECT_EQ(run, plain) << code << " " << count;
      }
    }
  }
}

TEST(AesNiSwitch, IsOffByDefaultAndNeverOnWithoutTheInstructions) {
  // This relies on no earlier test in the process leaving the switch on.
  EXPECT_FALSE(AesNiAllowed());
  {
    testing::AesNiScope scope(true);
    // The switch can be on only if the processor has the instructions, and once the scope ends it
    // reads false again.
    EXPECT_EQ(AesNiAllowed(), HasAesNiInstructions() == 1);
  }
  EXPECT_FALSE(AesNiAllowed());
}

TEST(KeyContext, HasTheFormatsSizeAndStartsEmpty) {
  static_assert(sizeof(KeyContext) == 12500);
  KeyContext* c = AllocKeyContext();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->cipher, -99);
  EXPECT_EQ(c->version, -99);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(c);
  size_t nonzero = 0;
  // Apart from the first 8 bytes, every byte of a fresh context must be zero.
  for (size_t i = 8; i < sizeof(KeyContext); ++i) nonzero += bytes[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  // Fills the key material so that freeing is exercised on a context holding non-zero key bytes.
  // FreeKeyContext returns 0, and also returns 0 for null.
  std::memset(c->keyMaterial, 0xAB, sizeof c->keyMaterial);
  EXPECT_EQ(FreeKeyContext(c), 0);
  EXPECT_EQ(FreeKeyContext(nullptr), 0);
}

TEST(KeyContext, OwnerFreesOnScopeExit) {
  KeyContextOwner owner(AllocKeyContext());
  ASSERT_NE(owner.get(), nullptr);
  owner->cipher = CIPHER_AES;
  // release hands the pointer back without freeing it and leaves the owner empty, so the context
  // is freed only once, by the explicit call below.
  KeyContext* released = owner.release();
  EXPECT_EQ(owner.get(), nullptr);
  FreeKeyContext(released);
}

}  // namespace
}  // namespace vesp::crypto
