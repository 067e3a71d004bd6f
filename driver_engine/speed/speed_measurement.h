// How fast this computer encrypts and decrypts container data: AES-256 in XTS mode over a
// 1 MB buffer, with the table-driven AES and with the ordinary sector routines (which use
// the processor's AES instructions where it has them), after a known-answer self-test.
// Rates are bytes per second; the test material protects nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto_core/cipher/aes.h"
#include "crypto_core/cipher/key_context.h"

namespace vesp::driver {

inline constexpr int32_t kStatusSelfTestFailed = 10000;
inline constexpr uint32_t kSpeedBufferBytes = 1048576;

// Bytes per second of 1 MB passed in ticks of a counter of frequency ticks per second,
// computed in single precision; a tick count below 1 counts as 1 (a counter too coarse
// for the pass).
uint64_t RateOf(int64_t ticks, int64_t frequency);
// The rate as the exports report it: times 0.75 times the processor count when there is
// more than one processor.
uint64_t ScaleRate(uint64_t rate, int32_t processors);

// 0 when the table-driven AES gives the known answer under the encryption schedule and
// back again under the decryption schedule, else 10000.
int32_t KnownAnswerStatus(const crypto::AesSchedule& encryption,
                          const crypto::AesSchedule& decryption);

// One per speed export call.
class SpeedTest {
 public:
  SpeedTest();  // status 2 when the buffer or the key context cannot be had
  int32_t status() const { return status_; }

  // The table-driven rates: 0, 1, 90, 10000 or the set-up's status.
  int32_t MeasureTablePath(uint64_t* encryptRate, uint64_t* decryptRate);
  // The table-driven rates and those of the sector routines (0 without AES instructions).
  int32_t MeasureBothPaths(uint64_t* encryptRate, uint64_t* decryptRate, uint64_t* encryptRateFast,
                           uint64_t* decryptRateFast);

  // The key the test runs with (tests damage it to see the self-test refuse).
  crypto::KeyContext* keyContext() { return key_.get(); }

 private:
  int32_t status_ = 0;
  std::vector<uint8_t> buffer_;
  crypto::KeyContextOwner key_;
};

// The exports' bodies: measure, release, then scale by the processor count.
int32_t MeasureSpeed(uint64_t* encryptRate, uint64_t* decryptRate);
int32_t MeasureSpeedEx(uint64_t* encryptRate, uint64_t* decryptRate, uint64_t* encryptRateFast,
                       uint64_t* decryptRateFast);

}  // namespace vesp::driver
