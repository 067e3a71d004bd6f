// AES-256 with 32-bit table lookups: four 1-KB tables per byte position for the inner
// rounds and four for the last round, for each direction.
#include <cstring>

#include "crypto_core/cipher/aes.h"
#include "crypto_core/cipher/aes_tables.h"
#include "platform/byte_order.h"
#include "platform/secure_memory.h"

namespace vesp::crypto {

using vesp::platform::LoadLe32;
using vesp::platform::StoreLe32;

namespace {

using namespace aes_tables;

alignas(64) constexpr Table kTe = MakeEncryptTables(kSbox);
alignas(64) constexpr Table kTd = MakeDecryptTables(kInverseSbox);
alignas(64) constexpr Table kTe4 = MakeLastRoundTables(kSbox);
alignas(64) constexpr Table kTd4 = MakeLastRoundTables(kInverseSbox);

inline uint32_t B0(uint32_t x) { return x & 0xFF; }
inline uint32_t B1(uint32_t x) { return (x >> 8) & 0xFF; }
inline uint32_t B2(uint32_t x) { return (x >> 16) & 0xFF; }
inline uint32_t B3(uint32_t x) { return x >> 24; }

uint32_t SubWord(uint32_t w) {
  return Word(kSbox[B0(w)], kSbox[B1(w)], kSbox[B2(w)], kSbox[B3(w)]);
}

int RoundsOf(const AesSchedule* schedule) {
  switch (schedule->roundCountByte) {
    case 160:
      return 10;
    case 192:
      return 12;
    case 224:
      return 14;
    default:
      return 0;
  }
}

inline void EncryptWithRounds(const uint32_t* rk, int rounds, const uint8_t in[16],
                              uint8_t out[16]) {
  uint32_t s0 = LoadLe32(in) ^ rk[0], s1 = LoadLe32(in + 4) ^ rk[1];
  uint32_t s2 = LoadLe32(in + 8) ^ rk[2], s3 = LoadLe32(in + 12) ^ rk[3];
  for (int r = 1; r < rounds; ++r) {
    rk += 4;
    const uint32_t t0 = kTe[0][B0(s0)] ^ kTe[1][B1(s1)] ^ kTe[2][B2(s2)] ^ kTe[3][B3(s3)] ^ rk[0];
    const uint32_t t1 = kTe[0][B0(s1)] ^ kTe[1][B1(s2)] ^ kTe[2][B2(s3)] ^ kTe[3][B3(s0)] ^ rk[1];
    const uint32_t t2 = kTe[0][B0(s2)] ^ kTe[1][B1(s3)] ^ kTe[2][B2(s0)] ^ kTe[3][B3(s1)] ^ rk[2];
    const uint32_t t3 = kTe[0][B0(s3)] ^ kTe[1][B1(s0)] ^ kTe[2][B2(s1)] ^ kTe[3][B3(s2)] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  StoreLe32(out, kTe4[0][B0(s0)] ^ kTe4[1][B1(s1)] ^ kTe4[2][B2(s2)] ^ kTe4[3][B3(s3)] ^ rk[0]);
  StoreLe32(out + 4, kTe4[0][B0(s1)] ^ kTe4[1][B1(s2)] ^ kTe4[2][B2(s3)] ^ kTe4[3][B3(s0)] ^ rk[1]);
  StoreLe32(out + 8, kTe4[0][B0(s2)] ^ kTe4[1][B1(s3)] ^ kTe4[2][B2(s0)] ^ kTe4[3][B3(s1)] ^ rk[2]);
  StoreLe32(out + 12,
            kTe4[0][B0(s3)] ^ kTe4[1][B1(s0)] ^ kTe4[2][B2(s1)] ^ kTe4[3][B3(s2)] ^ rk[3]);
}

inline void DecryptWithRounds(const uint32_t* rk, int rounds, const uint8_t in[16],
                              uint8_t out[16]) {
  uint32_t s0 = LoadLe32(in) ^ rk[0], s1 = LoadLe32(in + 4) ^ rk[1];
  uint32_t s2 = LoadLe32(in + 8) ^ rk[2], s3 = LoadLe32(in + 12) ^ rk[3];
  for (int r = 1; r < rounds; ++r) {
    rk += 4;
    const uint32_t t0 = kTd[0][B0(s0)] ^ kTd[1][B1(s3)] ^ kTd[2][B2(s2)] ^ kTd[3][B3(s1)] ^ rk[0];
    const uint32_t t1 = kTd[0][B0(s1)] ^ kTd[1][B1(s0)] ^ kTd[2][B2(s3)] ^ kTd[3][B3(s2)] ^ rk[1];
    const uint32_t t2 = kTd[0][B0(s2)] ^ kTd[1][B1(s1)] ^ kTd[2][B2(s0)] ^ kTd[3][B3(s3)] ^ rk[2];
    const uint32_t t3 = kTd[0][B0(s3)] ^ kTd[1][B1(s2)] ^ kTd[2][B2(s1)] ^ kTd[3][B3(s0)] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  StoreLe32(out, kTd4[0][B0(s0)] ^ kTd4[1][B1(s3)] ^ kTd4[2][B2(s2)] ^ kTd4[3][B3(s1)] ^ rk[0]);
  StoreLe32(out + 4, kTd4[0][B0(s1)] ^ kTd4[1][B1(s0)] ^ kTd4[2][B2(s3)] ^ kTd4[3][B3(s2)] ^ rk[1]);
  StoreLe32(out + 8, kTd4[0][B0(s2)] ^ kTd4[1][B1(s1)] ^ kTd4[2][B2(s0)] ^ kTd4[3][B3(s3)] ^ rk[2]);
  StoreLe32(out + 12,
            kTd4[0][B0(s3)] ^ kTd4[1][B1(s2)] ^ kTd4[2][B2(s1)] ^ kTd4[3][B3(s0)] ^ rk[3]);
}

}  // namespace

int AesExpandEncryptKey(const uint8_t key[kAesKeySize], AesSchedule* schedule) {
  uint32_t* w = schedule->words;
  for (int i = 0; i < 8; ++i) w[i] = LoadLe32(key + 4 * i);
  uint8_t rcon = 1;
  for (int i = 8; i < 60; ++i) {
    uint32_t temp = w[i - 1];
    if (i % 8 == 0) {
      // RotWord moves byte 0 to the end: a right rotation of the little-endian word.
      temp = SubWord((temp >> 8) | (temp << 24)) ^ rcon;
      rcon = Xtime(rcon);
    } else if (i % 8 == 4) {
      temp = SubWord(temp);
    }
    w[i] = w[i - 8] ^ temp;
  }
  schedule->roundCountByte = kAes256RoundCountByte;
  std::memset(schedule->reserved, 0, sizeof schedule->reserved);
  return 0;
}

int AesExpandDecryptKey(const uint8_t key[kAesKeySize], AesSchedule* schedule) {
  AesSchedule forward;
  AesExpandEncryptKey(key, &forward);
  for (int r = 0; r <= 14; ++r) {
    const uint32_t* source = forward.words + 4 * (14 - r);
    for (int c = 0; c < 4; ++c) {
      uint32_t v = source[c];
      if (r != 0 && r != 14)
        v = kTd[0][kSbox[B0(v)]] ^ kTd[1][kSbox[B1(v)]] ^ kTd[2][kSbox[B2(v)]] ^
            kTd[3][kSbox[B3(v)]];
      schedule->words[4 * r + c] = v;
    }
  }
  schedule->roundCountByte = kAes256RoundCountByte;
  std::memset(schedule->reserved, 0, sizeof schedule->reserved);
  platform::SecureWipe(&forward, sizeof forward);
  return 0;
}

int AesEncryptBlock(const uint8_t in[kAesBlockSize], uint8_t out[kAesBlockSize],
                    const AesSchedule* schedule) {
  const int rounds = RoundsOf(schedule);
  if (rounds == 0) return -1;
  EncryptWithRounds(schedule->words, rounds, in, out);
  return 0;
}

int AesDecryptBlock(const uint8_t in[kAesBlockSize], uint8_t out[kAesBlockSize],
                    const AesSchedule* decryptionSchedule) {
  const int rounds = RoundsOf(decryptionSchedule);
  if (rounds == 0) return -1;
  DecryptWithRounds(decryptionSchedule->words, rounds, in, out);
  return 0;
}

void AesEncryptBlocksTable(const AesSchedule* schedule, uint8_t* data, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i, data += 16)
    EncryptWithRounds(schedule->words, 14, data, data);
}

void AesDecryptBlocksTable(const AesSchedule* decryptionSchedule, uint8_t* data, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i, data += 16)
    DecryptWithRounds(decryptionSchedule->words, 14, data, data);
}

void AesEncryptBlocksWhitenedTable(const AesSchedule* schedule, uint8_t* data,
                                   const uint8_t* whitening, uint32_t count) {
  uint8_t block[16];
  for (uint32_t i = 0; i < count; ++i, data += 16, whitening += 16) {
    for (int k = 0; k < 16; ++k) block[k] = data[k] ^ whitening[k];
    EncryptWithRounds(schedule->words, 14, block, block);
    for (int k = 0; k < 16; ++k) data[k] = block[k] ^ whitening[k];
  }
  platform::SecureWipe(block, sizeof block);
}

void AesDecryptBlocksWhitenedTable(const AesSchedule* decryptionSchedule, uint8_t* data,
                                   const uint8_t* whitening, uint32_t count) {
  uint8_t block[16];
  for (uint32_t i = 0; i < count; ++i, data += 16, whitening += 16) {
    for (int k = 0; k < 16; ++k) block[k] = data[k] ^ whitening[k];
    DecryptWithRounds(decryptionSchedule->words, 14, block, block);
    for (int k = 0; k < 16; ++k) data[k] = block[k] ^ whitening[k];
  }
  platform::SecureWipe(block, sizeof block);
}

}  // namespace vesp::crypto
