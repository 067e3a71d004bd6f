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

// The state of a block in named words, so that it stays in registers.
struct Words {
  uint32_t w0, w1, w2, w3;
};

inline uint32_t Column(const Table& t, uint32_t x0, uint32_t x1, uint32_t x2, uint32_t x3,
                       uint32_t key) {
  return t[0][B0(x0)] ^ t[1][B1(x1)] ^ t[2][B2(x2)] ^ t[3][B3(x3)] ^ key;
}

// Encryption takes column c's bytes from words c, c+1, c+2, c+3 (ShiftRows); decryption
// from c, c+3, c+2, c+1 (InvShiftRows).
template <bool Encrypt>
inline Words Round(const Table& t, const uint32_t* rk, const Words& s) {
  if (Encrypt)
    return {Column(t, s.w0, s.w1, s.w2, s.w3, rk[0]), Column(t, s.w1, s.w2, s.w3, s.w0, rk[1]),
            Column(t, s.w2, s.w3, s.w0, s.w1, rk[2]), Column(t, s.w3, s.w0, s.w1, s.w2, rk[3])};
  return {Column(t, s.w0, s.w3, s.w2, s.w1, rk[0]), Column(t, s.w1, s.w0, s.w3, s.w2, rk[1]),
          Column(t, s.w2, s.w1, s.w0, s.w3, rk[2]), Column(t, s.w3, s.w2, s.w1, s.w0, rk[3])};
}

inline Words LoadWords(const uint8_t* p) {
  return {LoadLe32(p), LoadLe32(p + 4), LoadLe32(p + 8), LoadLe32(p + 12)};
}

inline Words Xor(const Words& a, const Words& b) {
  return {a.w0 ^ b.w0, a.w1 ^ b.w1, a.w2 ^ b.w2, a.w3 ^ b.w3};
}

inline void StoreWords(uint8_t* p, const Words& s) {
  StoreLe32(p, s.w0);
  StoreLe32(p + 4, s.w1);
  StoreLe32(p + 8, s.w2);
  StoreLe32(p + 12, s.w3);
}

// One block of `rounds` rounds: the table path of AesEncryptBlock and AesDecryptBlock.
template <bool Encrypt>
void BlockWithRounds(const uint32_t* rk, int rounds, const uint8_t in[16], uint8_t out[16]) {
  const Table& inner = Encrypt ? kTe : kTd;
  Words s = Xor(LoadWords(in), LoadWords(reinterpret_cast<const uint8_t*>(rk)));
  for (int r = 1; r < rounds; ++r) s = Round<Encrypt>(inner, rk + 4 * r, s);
  StoreWords(out, Round<Encrypt>(Encrypt ? kTe4 : kTd4, rk + 4 * rounds, s));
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
  BlockWithRounds<true>(schedule->words, rounds, in, out);
  return 0;
}

int AesDecryptBlock(const uint8_t in[kAesBlockSize], uint8_t out[kAesBlockSize],
                    const AesSchedule* decryptionSchedule) {
  const int rounds = RoundsOf(decryptionSchedule);
  if (rounds == 0) return -1;
  BlockWithRounds<false>(decryptionSchedule->words, rounds, in, out);
  return 0;
}

namespace {

// The bulk paths run three blocks side by side (then two, then one for the rest): a round
// of one block waits on its table loads, and the other blocks' loads fill that wait.
template <bool Encrypt>
struct Cipher {
  const Table& inner = Encrypt ? kTe : kTd;
  const Table& last = Encrypt ? kTe4 : kTd4;
  const uint32_t* rk;

  // The blocks already hold the first round key.
  void Two(Words& a, Words& b) const {
    for (int r = 1; r < 14; ++r) {
      a = Round<Encrypt>(inner, rk + 4 * r, a);
      b = Round<Encrypt>(inner, rk + 4 * r, b);
    }
    a = Round<Encrypt>(last, rk + 56, a);
    b = Round<Encrypt>(last, rk + 56, b);
  }
  void Three(Words& a, Words& b, Words& c) const {
    for (int r = 1; r < 14; ++r) {
      a = Round<Encrypt>(inner, rk + 4 * r, a);
      b = Round<Encrypt>(inner, rk + 4 * r, b);
      c = Round<Encrypt>(inner, rk + 4 * r, c);
    }
    a = Round<Encrypt>(last, rk + 56, a);
    b = Round<Encrypt>(last, rk + 56, b);
    c = Round<Encrypt>(last, rk + 56, c);
  }
  void One(Words& a) const {
    for (int r = 1; r < 14; ++r) a = Round<Encrypt>(inner, rk + 4 * r, a);
    a = Round<Encrypt>(last, rk + 56, a);
  }
};

// data[i] = E(data[i] ^ white(i)) ^ white(i); `white` gives block i's whitening value (all
// zero for the plain blocks).
template <bool Encrypt, class White>
void BulkBlocks(const AesSchedule* schedule, uint8_t* data, uint32_t count, White white) {
  const Cipher<Encrypt> cipher{.rk = schedule->words};
  const Words first = LoadWords(reinterpret_cast<const uint8_t*>(schedule->words));
  uint32_t i = 0;
  for (; i + 3 <= count; i += 3) {
    uint8_t* p = data + 16 * i;
    const Words wa = white(i), wb = white(i + 1), wc = white(i + 2);
    Words a = Xor(Xor(LoadWords(p), wa), first);
    Words b = Xor(Xor(LoadWords(p + 16), wb), first);
    Words c = Xor(Xor(LoadWords(p + 32), wc), first);
    cipher.Three(a, b, c);
    StoreWords(p, Xor(a, wa));
    StoreWords(p + 16, Xor(b, wb));
    StoreWords(p + 32, Xor(c, wc));
  }
  for (; i + 2 <= count; i += 2) {
    uint8_t* p = data + 16 * i;
    const Words wa = white(i), wb = white(i + 1);
    Words a = Xor(Xor(LoadWords(p), wa), first);
    Words b = Xor(Xor(LoadWords(p + 16), wb), first);
    cipher.Two(a, b);
    StoreWords(p, Xor(a, wa));
    StoreWords(p + 16, Xor(b, wb));
  }
  if (i < count) {
    uint8_t* p = data + 16 * i;
    const Words wa = white(i);
    Words a = Xor(Xor(LoadWords(p), wa), first);
    cipher.One(a);
    StoreWords(p, Xor(a, wa));
  }
}

template <bool Encrypt>
void PlainBlocks(const AesSchedule* schedule, uint8_t* data, uint32_t count) {
  BulkBlocks<Encrypt>(schedule, data, count, [](uint32_t) { return Words{0, 0, 0, 0}; });
}

template <bool Encrypt>
void WhitenedBlocks(const AesSchedule* schedule, uint8_t* data, const uint8_t* whitening,
                    uint32_t count) {
  BulkBlocks<Encrypt>(schedule, data, count,
                      [whitening](uint32_t i) { return LoadWords(whitening + 16 * i); });
}

// XTS keeps its whitening value in two registers and steps it per block (times alpha: a
// left shift of the little-endian 128-bit number, 0x87 folded into byte 0).
template <bool Encrypt>
void XtsBlocks(const AesSchedule* schedule, uint8_t* data, uint8_t tweak[16], uint32_t count) {
  uint64_t lo = LoadLe64(tweak), hi = LoadLe64(tweak + 8);
  // Blocks are asked for in order, each once.
  BulkBlocks<Encrypt>(schedule, data, count, [&lo, &hi](uint32_t) {
    const Words w{uint32_t(lo), uint32_t(lo >> 32), uint32_t(hi), uint32_t(hi >> 32)};
    const uint64_t carry = hi >> 63;
    hi = (hi << 1) | (lo >> 63);
    lo = (lo << 1) ^ (0x87 & (0 - carry));
    return w;
  });
  StoreLe64(tweak, lo);
  StoreLe64(tweak + 8, hi);
}

}  // namespace

void AesEncryptBlocksTable(const AesSchedule* schedule, uint8_t* data, uint32_t count) {
  PlainBlocks<true>(schedule, data, count);
}

void AesDecryptBlocksTable(const AesSchedule* decryptionSchedule, uint8_t* data, uint32_t count) {
  PlainBlocks<false>(decryptionSchedule, data, count);
}

void AesEncryptBlocksWhitenedTable(const AesSchedule* schedule, uint8_t* data,
                                   const uint8_t* whitening, uint32_t count) {
  WhitenedBlocks<true>(schedule, data, whitening, count);
}

void AesDecryptBlocksWhitenedTable(const AesSchedule* decryptionSchedule, uint8_t* data,
                                   const uint8_t* whitening, uint32_t count) {
  WhitenedBlocks<false>(decryptionSchedule, data, whitening, count);
}

void AesXtsEncryptBlocksTable(const AesSchedule* schedule, uint8_t* data, uint8_t tweak[16],
                              uint32_t count) {
  XtsBlocks<true>(schedule, data, tweak, count);
}

void AesXtsDecryptBlocksTable(const AesSchedule* decryptionSchedule, uint8_t* data,
                              uint8_t tweak[16], uint32_t count) {
  XtsBlocks<false>(decryptionSchedule, data, tweak, count);
}

}  // namespace vesp::crypto
