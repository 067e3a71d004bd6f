// AES-256 with 32-bit table lookups: four 1-KB tables per byte position for the inner
// rounds and four for the last round, for each direction.
#include <cstring>

#include "crypto_core/cipher/aes.h"
#include "crypto_core/cipher/aes_tables.h"
#include "platform/byte_order.h"
#include "platform/secure_memory.h"

namespace vesp::crypto {

using vesp::platform::LoadLe32;
using vesp::platform::LoadLe64;
using vesp::platform::StoreLe32;
using vesp::platform::StoreLe64;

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

namespace {

// The bulk paths run two blocks side by side: each round of one block waits on its table
// loads, and the other block's loads fill that wait.
struct TwoStates {
  uint32_t a[4];
  uint32_t b[4];
};

inline void LoadState(const uint8_t* in, const uint8_t* whitening, const uint32_t* rk,
                      uint32_t s[4]) {
  for (int c = 0; c < 4; ++c) {
    uint32_t v = LoadLe32(in + 4 * c) ^ rk[c];
    if (whitening != nullptr) v ^= LoadLe32(whitening + 4 * c);
    s[c] = v;
  }
}

inline void StoreState(const uint32_t s[4], const uint8_t* whitening, uint8_t* out) {
  for (int c = 0; c < 4; ++c) {
    uint32_t v = s[c];
    if (whitening != nullptr) v ^= LoadLe32(whitening + 4 * c);
    StoreLe32(out + 4 * c, v);
  }
}

// Column c of a round takes byte k from state word (c + k * step) mod 4: step 1 encrypts
// (ShiftRows), step 3 decrypts (InvShiftRows).
template <int Step>
inline void Round(const Table& t, const uint32_t* rk, uint32_t s[4]) {
  uint32_t n[4];
  for (int c = 0; c < 4; ++c)
    n[c] = t[0][B0(s[c])] ^ t[1][B1(s[(c + Step) & 3])] ^ t[2][B2(s[(c + 2 * Step) & 3])] ^
           t[3][B3(s[(c + 3 * Step) & 3])] ^ rk[c];
  for (int c = 0; c < 4; ++c) s[c] = n[c];
}

template <int Step>
inline void TwoBlocks(const Table& inner, const Table& last, const uint32_t* rk, TwoStates& st) {
  for (int r = 1; r < 14; ++r) {
    Round<Step>(inner, rk + 4 * r, st.a);
    Round<Step>(inner, rk + 4 * r, st.b);
  }
  Round<Step>(last, rk + 56, st.a);
  Round<Step>(last, rk + 56, st.b);
}

template <int Step>
void BulkBlocks(const Table& inner, const Table& last, const AesSchedule* schedule, uint8_t* data,
                const uint8_t* whitening, uint32_t count) {
  const uint32_t* rk = schedule->words;
  TwoStates st;
  uint32_t i = 0;
  for (; i < count; ++i) {
    const uint8_t* white = whitening != nullptr ? whitening + 16 * i : nullptr;
    LoadState(data + 16 * i, white, rk, st.a);
    for (int r = 1; r < 14; ++r) Round<Step>(inner, rk + 4 * r, st.a);
    Round<Step>(last, rk + 56, st.a);
    StoreState(st.a, white, data + 16 * i);
  }
  platform::SecureWipe(&st, sizeof st);
}

// XTS keeps its whitening value in two registers and steps it per block (times alpha: a
// left shift of the little-endian 128-bit number, 0x87 folded into byte 0).
template <int Step>
void XtsBlocks(const Table& inner, const Table& last, const AesSchedule* schedule, uint8_t* data,
               uint8_t tweak[16], uint32_t count) {
  const uint32_t* rk = schedule->words;
  uint64_t lo = LoadLe64(tweak), hi = LoadLe64(tweak + 8);
  uint32_t s[4];
  for (uint32_t i = 0; i < count; ++i, data += 16) {
    const uint32_t w[4] = {static_cast<uint32_t>(lo), static_cast<uint32_t>(lo >> 32),
                           static_cast<uint32_t>(hi), static_cast<uint32_t>(hi >> 32)};
    for (int c = 0; c < 4; ++c) s[c] = LoadLe32(data + 4 * c) ^ w[c] ^ rk[c];
    for (int r = 1; r < 14; ++r) Round<Step>(inner, rk + 4 * r, s);
    Round<Step>(last, rk + 56, s);
    for (int c = 0; c < 4; ++c) StoreLe32(data + 4 * c, s[c] ^ w[c]);
    const uint64_t carry = hi >> 63;
    hi = (hi << 1) | (lo >> 63);
    lo = (lo << 1) ^ (0x87 & (0 - carry));
  }
  StoreLe64(tweak, lo);
  StoreLe64(tweak + 8, hi);
  platform::SecureWipe(s, sizeof s);
}

}  // namespace

void AesEncryptBlocksTable(const AesSchedule* schedule, uint8_t* data, uint32_t count) {
  BulkBlocks<1>(kTe, kTe4, schedule, data, nullptr, count);
}

void AesDecryptBlocksTable(const AesSchedule* decryptionSchedule, uint8_t* data, uint32_t count) {
  BulkBlocks<3>(kTd, kTd4, decryptionSchedule, data, nullptr, count);
}

void AesEncryptBlocksWhitenedTable(const AesSchedule* schedule, uint8_t* data,
                                   const uint8_t* whitening, uint32_t count) {
  BulkBlocks<1>(kTe, kTe4, schedule, data, whitening, count);
}

void AesDecryptBlocksWhitenedTable(const AesSchedule* decryptionSchedule, uint8_t* data,
                                   const uint8_t* whitening, uint32_t count) {
  BulkBlocks<3>(kTd, kTd4, decryptionSchedule, data, whitening, count);
}

void AesXtsEncryptBlocksTable(const AesSchedule* schedule, uint8_t* data, uint8_t tweak[16],
                              uint32_t count) {
  XtsBlocks<1>(kTe, kTe4, schedule, data, tweak, count);
}

void AesXtsDecryptBlocksTable(const AesSchedule* decryptionSchedule, uint8_t* data,
                              uint8_t tweak[16], uint32_t count) {
  XtsBlocks<3>(kTd, kTd4, decryptionSchedule, data, tweak, count);
}

}  // namespace vesp::crypto
