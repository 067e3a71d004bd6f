/*
 * Runs the speed test. SpeedTest fills a 1 MB buffer and builds an AES-XTS key context from fixed
 * filler keys. Each measure call first proves the table-driven AES against a known answer, then
 * times two passes per direction on the monotonic clock and turns the mean ticks into bytes per
 * second. MeasureBothPaths times the table path first and then, only when the processor has AES
 * instructions, the ordinary sector routines. Any failure is kept in status_, so later calls on
 * the same object return it at once; MeasureSpeed and MeasureSpeedEx use one object, destroy it,
 * then scale every rate.
 */
#include "driver_engine/speed/speed_measurement.h"

#include <time.h>

#include <cstring>
#include <thread>

#include "crypto_core/cipher/aes_ni.h"
#include "crypto_core/cipher/cipher_codes.h"
#include "crypto_core/cipher/sector_modes.h"
#include "crypto_core/cipher/xts.h"
#include "driver_engine/include/TWLEngineStatus.h"
#include "driver_engine/system/system_queries.h"

namespace vesp::driver {
namespace {

constexpr int32_t kStatusCounterFailed = 1;
constexpr int32_t kStatusMissingArgument = 90;
// The monotonic clock counts nanoseconds, so ticks reach RateOf with this as the frequency.
constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr uint32_t kSectorBytes = 512;

// The test material: one filler byte each for the buffer, the data key, the tweak key and
// the known-answer block.
constexpr uint8_t kBufferFiller = 0x5A;
constexpr uint8_t kDataKeyFiller = 0xA5;
constexpr uint8_t kTweakKeyFiller = 0x3C;
constexpr uint8_t kKnownAnswerFiller = 0x96;
// AES-256 (FIPS 197) of 16 bytes 0x96 under the key of 32 bytes 0xA5.
constexpr uint8_t kKnownAnswer[crypto::kAesBlockSize] = {
    0xFB, 0xE3, 0xAC, 0x1E, 0xBD, 0x6E, 0x31, 0xC8, 0xE4, 0x9E, 0xEC, 0xE0, 0x2E, 0x0E, 0x7D, 0x92};

// Nanoseconds from an unspecified start; only differences are used. A false here becomes status 1
// in the measure calls.
bool ReadCounter(int64_t& ticks) {
  struct timespec now {};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
  ticks = static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
  return true;
}

// Asked once per process; the function-local static is initialised once even with concurrent
// callers.
bool ProcessorHasAes() {
  static const bool answer = crypto::HasAesNiInstructions() != 0;
  return answer;
}

// Ticks of one pass: the mean of two timed passes of run; false when the counter fails.
template <typename Run>
bool TimeTwoPasses(Run&& run, int64_t& ticks) {
  int64_t start = 0, end = 0;
  if (!ReadCounter(start)) return false;
  run();
  run();
  if (!ReadCounter(end)) return false;
  // Example: 6,000,000 ns over both passes gives 3,000,000 ns per pass, about 349.5 million
  // bytes/s from RateOf.
  ticks = (end - start) / 2;
  return true;
}

}  // namespace

uint64_t RateOf(int64_t ticks, int64_t frequency) {
  // Example: 500,000,000 ticks at 1e9 per second is 0.5 s, so 1,048,576 / 0.5 = 2,097,152 bytes/s;
  // zero or negative ticks count as 1 tick, about 1.05e15 bytes/s.
  const float seconds = static_cast<float>(ticks < 1 ? 1 : ticks) / static_cast<float>(frequency);
  const float rate = static_cast<float>(kSpeedBufferBytes) / seconds;
  // 2^64 as a float; a rate beyond it cannot be converted.
  if (!(rate < 18446744073709551616.0f)) return UINT64_MAX;
  return static_cast<uint64_t>(rate);
}

uint64_t ScaleRate(uint64_t rate, int32_t processors) {
  if (processors <= 1) return rate;
  // Example: a rate of 1000 with 4 processors gives 1000 × 0.75 × 4 = 3000, and with 2 processors
  // 1500; a count of 0, 1 or a negative count leaves the rate as it is.
  const double scaled = static_cast<double>(rate) * 0.75 * static_cast<double>(processors);
  // Results at or beyond 2^64 saturate, as ScaleRate(UINT64_MAX, 64) does.
  if (!(scaled < 18446744073709551616.0)) return UINT64_MAX;
  return static_cast<uint64_t>(scaled);
}

int32_t KnownAnswerStatus(const crypto::AesSchedule& encryption,
                          const crypto::AesSchedule& decryption) {
  uint8_t block[crypto::kAesBlockSize];
  // One block of the filler byte is encrypted in place and compared with kKnownAnswer, then
  // decrypted in place and must come back as the filler in every byte.
  std::memset(block, kKnownAnswerFiller, sizeof block);
  if (crypto::AesEncryptBlock(block, block, &encryption) != 0 ||
      std::memcmp(block, kKnownAnswer, sizeof block) != 0) {
    return kStatusSelfTestFailed;
  }
  // This round trip catches a damaged decryption schedule even when encryption matched.
  if (crypto::AesDecryptBlock(block, block, &decryption) != 0) return kStatusSelfTestFailed;
  for (uint8_t byte : block) {
    if (byte != kKnownAnswerFiller) return kStatusSelfTestFailed;
  }
  return TWL_STATUS_OK;
}

SpeedTest::SpeedTest() {
  buffer_.assign(kSpeedBufferBytes, kBufferFiller);
  key_ = crypto::KeyContextOwner(crypto::AllocKeyContext());
  // A null key context leaves status_ at no-memory with the schedules unset; every measure call
  // then returns that status before touching the key.
  if (key_.get() == nullptr) {
    status_ = TWL_STATUS_NO_MEMORY;
    return;
  }
  key_->cipher = VESP_CIPHER_AES_XTS;
  key_->version = 6;
  uint8_t dataKey[crypto::kAesKeySize];
  uint8_t tweakKey[crypto::kAesKeySize];
  std::memset(dataKey, kDataKeyFiller, sizeof dataKey);
  std::memset(tweakKey, kTweakKeyFiller, sizeof tweakKey);
  // Slot 0 of each pair is filled by the encryption expansion and slot 1 by the decryption one;
  // KnownAnswerStatus is given slots 0 and 1 in that order.
  crypto::AesExpandEncryptKey(dataKey, &key_->dataKeySchedule[0]);
  crypto::AesExpandDecryptKey(dataKey, &key_->dataKeySchedule[1]);
  crypto::AesExpandEncryptKey(tweakKey, &key_->tweakKeySchedule[0]);
  crypto::AesExpandDecryptKey(tweakKey, &key_->tweakKeySchedule[1]);
}

int32_t SpeedTest::MeasureTablePath(uint64_t* encryptRate, uint64_t* decryptRate) {
  if (status_ != TWL_STATUS_OK) return status_;
  // A null output is remembered as 90 in status_, so this object refuses every later call as well.
  if (encryptRate == nullptr || decryptRate == nullptr) return status_ = kStatusMissingArgument;
  *encryptRate = 0;
  *decryptRate = 0;
  const crypto::KeyContext* key = key_.get();
  // The outputs are already zeroed, so a failed self-test leaves rates of 0, as the damaged-key
  // test expects.
  if (KnownAnswerStatus(key->dataKeySchedule[0], key->dataKeySchedule[1]) != TWL_STATUS_OK) {
    return status_ = kStatusSelfTestFailed;
  }
  uint8_t* data = buffer_.data();
  // Two untimed encrypt and decrypt rounds run before timing starts.
  for (int pass = 0; pass < 2; ++pass) {
    crypto::XtsEncryptTablePath(key, data, kSpeedBufferBytes);
    crypto::XtsDecryptTablePath(key, data, kSpeedBufferBytes);
  }
  int64_t encryptTicks = 0, decryptTicks = 0;
  // The buffer is transformed in place; encryption is timed over two passes, then decryption over
  // two.
  if (!TimeTwoPasses([&] { crypto::XtsEncryptTablePath(key, data, kSpeedBufferBytes); },
                     encryptTicks) ||
      !TimeTwoPasses([&] { crypto::XtsDecryptTablePath(key, data, kSpeedBufferBytes); },
                     decryptTicks)) {
    // On a counter failure the outputs stay 0.
    return status_ = kStatusCounterFailed;
  }
  *encryptRate = RateOf(encryptTicks, kNanosecondsPerSecond);
  *decryptRate = RateOf(decryptTicks, kNanosecondsPerSecond);
  return status_;
}

int32_t SpeedTest::MeasureBothPaths(uint64_t* encryptRate, uint64_t* decryptRate,
                                    uint64_t* encryptRateFast, uint64_t* decryptRateFast) {
  if (status_ != TWL_STATUS_OK) return status_;
  if (encryptRate == nullptr || decryptRate == nullptr || encryptRateFast == nullptr ||
      decryptRateFast == nullptr) {
    return status_ = kStatusMissingArgument;
  }
  *encryptRate = *decryptRate = *encryptRateFast = *decryptRateFast = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The return value is not checked here; a failure this call records stays in status_ with the
  // table rates at 0, and the later returns hand it back.
  MeasureTablePath(encryptRate, decryptRate);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const crypto::KeyContext* key = key_.get();
  // The check runs again after the table run, so the sector routines never run on a schedule that
  // fails the known answer.
  if (KnownAnswerStatus(key->dataKeySchedule[0], key->dataKeySchedule[1]) != TWL_STATUS_OK) {
    return status_ = kStatusSelfTestFailed;
  }
  // Without AES instructions the fast rates stay 0 and the call ends with whatever status the
  // table path left.
  if (!ProcessorHasAes()) return status_;
  uint8_t* data = buffer_.data();
  // 1,048,576 / 512 = 2048 sectors, starting at kSpeedTestSectorNumber.
  const uint64_t sectors = kSpeedBufferBytes / kSectorBytes;
  int64_t encryptTicks = 0, decryptTicks = 0;
  if (!TimeTwoPasses(
          [&] { crypto::EncryptSectors(key, data, crypto::kSpeedTestSectorNumber, sectors); },
          encryptTicks) ||
      !TimeTwoPasses(
          [&] { crypto::DecryptSectors(key, data, crypto::kSpeedTestSectorNumber, sectors); },
          decryptTicks)) {
    return status_ = kStatusCounterFailed;
  }
  // A decrypt time of zero ticks leaves both fast rates at 0 instead of reaching RateOf.
  if (decryptTicks == 0) return status_;
  *encryptRateFast = RateOf(encryptTicks, kNanosecondsPerSecond);
  *decryptRateFast = RateOf(decryptTicks, kNanosecondsPerSecond);
  return status_;
}

int32_t MeasureSpeed(uint64_t* encryptRate, uint64_t* decryptRate) {
  int32_t status = 0;
  {
    SpeedTest test;
    // The test object, with its buffer and key context, is destroyed before scaling.
    status = test.MeasureTablePath(encryptRate, decryptRate);
  }
  // On failure the outputs keep what the measurement wrote (0 on the paths above) and are not
  // scaled.
  if (status != TWL_STATUS_OK) return status;
  // The count goes straight to ScaleRate, which leaves the rates unchanged for counts of 1 or
  // less.
  const int32_t processors = QueryProcessorCount();
  *encryptRate = ScaleRate(*encryptRate, processors);
  *decryptRate = ScaleRate(*decryptRate, processors);
  return TWL_STATUS_OK;
}

int32_t MeasureSpeedEx(uint64_t* encryptRate, uint64_t* decryptRate, uint64_t* encryptRateFast,
                       uint64_t* decryptRateFast) {
  int32_t status = 0;
  {
    SpeedTest test;
    status = test.MeasureBothPaths(encryptRate, decryptRate, encryptRateFast, decryptRateFast);
  }
  if (status != TWL_STATUS_OK) return status;
  const int32_t processors = QueryProcessorCount();
  // All four rates scale alike, so fast rates of 0 on a processor without AES instructions stay 0.
  for (uint64_t* rate : {encryptRate, decryptRate, encryptRateFast, decryptRateFast}) {
    *rate = ScaleRate(*rate, processors);
  }
  return TWL_STATUS_OK;
}

}  // namespace vesp::driver
