// AES-256 (FIPS 197): key schedules and the table-driven block cipher. The processor path
// (aes_ni.h) works on the same schedules and gives the same results.
#pragma once

#include <cstdint>

namespace vesp::crypto {

constexpr int kAesBlockSize = 16;
constexpr int kAesKeySize = 32;
constexpr uint8_t kAes256RoundCountByte = 224;  // 16 x 14 rounds

// 15 round keys of AES-256 as 60 words (each word holds four round-key bytes in memory
// order, so the bytes of the array are the round keys of FIPS 197 byte by byte), then the
// round-count byte (16 x rounds).
struct AesSchedule {
  uint32_t words[60];
  uint8_t roundCountByte;
  uint8_t reserved[3];
};
static_assert(sizeof(AesSchedule) == 244);

// Encryption schedule of a 32-byte key in the order of the key expansion. Returns 0.
int AesExpandEncryptKey(const uint8_t key[kAesKeySize], AesSchedule* schedule);
// Decryption schedule for the equivalent inverse cipher: last round key first, first last,
// InvMixColumns applied to the 13 keys in between. Returns 0.
int AesExpandDecryptKey(const uint8_t key[kAesKeySize], AesSchedule* schedule);

// One block with table lookups; in and out may be the same buffer. -1 (out untouched) when
// the round-count byte is not 160, 192 or 224; else 0.
int AesEncryptBlock(const uint8_t in[kAesBlockSize], uint8_t out[kAesBlockSize],
                    const AesSchedule* schedule);
int AesDecryptBlock(const uint8_t in[kAesBlockSize], uint8_t out[kAesBlockSize],
                    const AesSchedule* decryptionSchedule);

// Table path over count consecutive blocks in place (ECB form), 14 rounds.
void AesEncryptBlocksTable(const AesSchedule* schedule, uint8_t* data, uint32_t count);
void AesDecryptBlocksTable(const AesSchedule* decryptionSchedule, uint8_t* data, uint32_t count);

// data[i] = E(data[i] ^ whitening[i]) ^ whitening[i] over count blocks: the inner step of
// the tweaked sector modes.
void AesEncryptBlocksWhitenedTable(const AesSchedule* schedule, uint8_t* data,
                                   const uint8_t* whitening, uint32_t count);
void AesDecryptBlocksWhitenedTable(const AesSchedule* decryptionSchedule, uint8_t* data,
                                   const uint8_t* whitening, uint32_t count);

// XTS (IEEE 1619) over count blocks of one data unit in place: tweak holds the encrypted
// data-unit number on entry and the whitening value after the last block on return.
void AesXtsEncryptBlocksTable(const AesSchedule* schedule, uint8_t* data, uint8_t tweak[16],
                              uint32_t count);
void AesXtsDecryptBlocksTable(const AesSchedule* decryptionSchedule, uint8_t* data,
                              uint8_t tweak[16], uint32_t count);

}  // namespace vesp::crypto
