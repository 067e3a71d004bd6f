// Blowfish with a 256-bit key, 16 rounds. The container format takes each 8-byte block as
// two 32-bit halves in little-endian byte order (unlike the big-endian halves of the
// published test vectors).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesp::crypto {

constexpr int kBlowfishBlockSize = 8;
constexpr int kBlowfishKeySize = 32;

struct BlowfishSchedule {
  uint32_t p[18];
  uint32_t s[4][256];
};
static_assert(sizeof(BlowfishSchedule) == 4168);

// The standard key schedule with a 32-byte key.
void BlowfishSetKey(BlowfishSchedule* schedule, const uint8_t key[kBlowfishKeySize]);
// The standard key schedule with a key of any length up to 56 bytes, its bytes taken in a
// cycle; a longer key counts with its first 56 bytes, an empty one leaves the P-array as
// the digits of pi give it.
constexpr size_t kBlowfishMaxKeySize = 56;
void BlowfishSetKeyBytes(BlowfishSchedule* schedule, const uint8_t* key, size_t length);
// One block in place; halves read and written little-endian.
void BlowfishEncryptBlock(uint8_t block[kBlowfishBlockSize], const BlowfishSchedule* schedule);
void BlowfishDecryptBlock(uint8_t block[kBlowfishBlockSize], const BlowfishSchedule* schedule);
// One block in place with the published cipher's big-endian halves (the key files).
void BlowfishEncryptBlockBe(uint8_t block[kBlowfishBlockSize], const BlowfishSchedule* schedule);
void BlowfishDecryptBlockBe(uint8_t block[kBlowfishBlockSize], const BlowfishSchedule* schedule);
// Two independent blocks at once, their rounds interleaved (for chains that cannot overlap
// on their own).
void BlowfishEncryptTwoBlocks(uint8_t first[kBlowfishBlockSize], uint8_t second[kBlowfishBlockSize],
                              const BlowfishSchedule* schedule);

}  // namespace vesp::crypto
