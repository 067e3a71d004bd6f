// The speed test and the size limits: the known answer checked against OpenSSL, a damaged
// key schedule refused with 10000 and no rates, rates above 0 on both paths, the scaling
// by processors, and the fixed and per-drive limits.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>

#include "crypto_core/cipher/aes_ni.h"
#include "crypto_core/cipher/cipher_dispatch.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/speed/size_limits.h"
#include "driver_engine/speed/speed_measurement.h"

namespace vesp::driver {
namespace {

// OpenSSL's AES-256-ECB of the same filler key and block must match the table AES; padding is off,
// so the update writes exactly 16 bytes.
TEST(SpeedTest, KnownAnswerIsOpenSslsAes256) {
  uint8_t key[32], block[16], expected[16];
  std::memset(key, 0xA5, sizeof key);
  std::memset(block, 0x96, sizeof block);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  ASSERT_NE(context, nullptr);
  int length = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(context, EVP_aes_256_ecb(), nullptr, key, nullptr), 1);
  EVP_CIPHER_CTX_set_padding(context, 0);
  ASSERT_EQ(EVP_EncryptUpdate(context, expected, &length, block, sizeof block), 1);
  EVP_CIPHER_CTX_free(context);

  crypto::AesSchedule encryption{}, decryption{};
  crypto::AesExpandEncryptKey(key, &encryption);
  crypto::AesExpandDecryptKey(key, &decryption);
  uint8_t ours[16];
  ASSERT_EQ(crypto::AesEncryptBlock(block, ours, &encryption), 0);
  EXPECT_EQ(std::memcmp(ours, expected, 16), 0);
  // Undamaged schedules pass the self-test with 0.
  EXPECT_EQ(KnownAnswerStatus(encryption, decryption), 0);

  // Flipping one bit in a round-key word of either schedule must give 10000: the encryption flip
  // changes the encrypted block, the decryption flip breaks the round trip.
  crypto::AesSchedule damaged = encryption;
  damaged.words[17] ^= 0x00010000;
  EXPECT_EQ(KnownAnswerStatus(damaged, decryption), 10000);
  damaged = decryption;
  damaged.words[3] ^= 1;
  EXPECT_EQ(KnownAnswerStatus(encryption, damaged), 10000);
}

TEST(SpeedTest, ADamagedKeyGivesNoRates) {
  SpeedTest test;
  ASSERT_EQ(test.status(), 0);
  // One bit of the data encryption schedule is flipped after construction, so MeasureBothPaths
  // must stop at the known-answer check.
  test.keyContext()->dataKeySchedule[0].words[40] ^= 0x80;
  // Nonzero starting values show that the failed call still zeroes every output.
  uint64_t rates[4] = {9, 9, 9, 9};
  EXPECT_EQ(test.MeasureBothPaths(&rates[0], &rates[1], &rates[2], &rates[3]), 10000);
  for (uint64_t rate : rates) EXPECT_EQ(rate, 0u);
}

TEST(SpeedTest, BothPathsMeasureAboveZero) {
  // Processor AES is allowed, so the sector routines use it when the hardware has it.
  crypto::SetAesNiAllowed(true);
  SpeedTest test;
  uint64_t encrypt = 0, decrypt = 0, encryptFast = 0, decryptFast = 0;
  ASSERT_EQ(test.MeasureBothPaths(&encrypt, &decrypt, &encryptFast, &decryptFast), 0);
  EXPECT_GT(encrypt, 0u);
  EXPECT_GT(decrypt, 0u);
  // The fast rates depend on the hardware: above 0 with AES instructions, 0 without.
  if (crypto::HasAesNiInstructions()) {
    EXPECT_GT(encryptFast, 0u);
    EXPECT_GT(decryptFast, 0u);
  } else {
    EXPECT_EQ(encryptFast, 0u);
    EXPECT_EQ(decryptFast, 0u);
  }
  // Without a driver there is no processor count, and the rates stay as measured.
  EXPECT_EQ(TWLMeasureSpeed(&encrypt, &decrypt), 0);
  EXPECT_GT(encrypt, 0u);
  // A null fast decrypt pointer counts as a missing argument, 90.
  EXPECT_EQ(TWLMeasureSpeedEx(&encrypt, &decrypt, &encryptFast, nullptr), 90);
  EXPECT_EQ(TWLMeasureSpeed(nullptr, &decrypt), 90);
}

TEST(SpeedTest, RatesAndTheirScaling) {
  // One second for the 1,048,576-byte buffer gives 1,048,576 bytes/s; half a second doubles it.
  EXPECT_EQ(RateOf(1000000000, 1000000000), 1048576u);
  EXPECT_EQ(RateOf(500000000, 1000000000), 2097152u);
  EXPECT_EQ(RateOf(0, 1000000000), RateOf(1, 1000000000));  // a counter too coarse
  // Negative ticks count as 1 tick, so the rate is large but positive.
  EXPECT_GT(RateOf(-5, 1000000000), 0u);
  EXPECT_EQ(ScaleRate(1000, 0), 1000u);
  EXPECT_EQ(ScaleRate(1000, 1), 1000u);
  // 1000 × 0.75 × 2 = 1500 and × 4 = 3000; counts of 0 and 1 leave the rate alone, and an overflow
  // saturates.
  EXPECT_EQ(ScaleRate(1000, 2), 1500u);
  EXPECT_EQ(ScaleRate(1000, 4), 3000u);
  EXPECT_EQ(ScaleRate(UINT64_MAX, 64), UINT64_MAX);
}

TEST(SizeLimits, FixedAndPerDrive) {
  // 2^31 KB, and 2^41 bytes for the allowed size.
  EXPECT_EQ(GetMaxVolumeSizeInKByte(), 2147483648u);
  uint64_t bytes = 0;
  EXPECT_EQ(GetMaxAllowedVolumeSizeInByte(&bytes), 0);
  EXPECT_EQ(bytes, 2199023255552u);
  EXPECT_EQ(GetMaxAllowedVolumeSizeInByte(nullptr), 90);
  // A null path gives 90; an empty path and a backslash name give 1 because no drive can be
  // examined; /dev/shm and the current folder are expected on file systems that hold large files.
  EXPECT_EQ(GetMaxVolumeSizeInKByteEx(nullptr), 90u);
  EXPECT_EQ(GetMaxVolumeSizeInKByteEx(""), 1u);
  EXPECT_EQ(GetMaxVolumeSizeInKByteEx("\\\\server\\share\\x.twl"), 1u);
  EXPECT_EQ(GetMaxVolumeSizeInKByteEx("/dev/shm/new-container.twl"), 2147483648u);
  EXPECT_EQ(GetMaxVolumeSizeInKByteEx("."), 2147483648u);
}

}  // namespace
}  // namespace vesp::driver
