// AES-256 with the processor's AES instructions. Built with -maes -msse4.1 -mpclmul; every
// entry is reached only after HasAesNiInstructions() said yes (see cipher_dispatch.cpp and
// aes_ni_detect.cpp, which are built without those options).
#include <immintrin.h>

#include <utility>

#include "crypto_core/cipher/aes_ni.h"

namespace vesp::crypto {
namespace {

// The vector registers keep the round keys and blocks of the last call long after it
// returned, and the kernel copies them onto the stack of whatever the thread does when a
// signal reaches it (a thread ended by cancellation included), where no wipe of the
// callee's stack reaches. Every entry below clears them before it returns.
inline __attribute__((always_inline)) void ClearVectorRegisters() {
  __asm__ __volatile__(
      "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
      "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
      "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
      "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
      "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
      "pxor %%xmm15, %%xmm15"
      :
      :
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
        "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

inline __m128i RoundKey(const AesSchedule* s, int r) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s->words + 4 * r));
}

// The fourteen rounds on N blocks side by side, round key 0 included; b holds the input
// (already whitened where the mode asks) and receives the output.
template <int N, bool Encrypt>
inline __attribute__((always_inline)) void Rounds(const AesSchedule* s, __m128i (&b)[N]) {
  const __m128i k0 = RoundKey(s, 0);
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) b[i] = _mm_xor_si128(b[i], k0);
#pragma GCC unroll 13
  for (int r = 1; r < 14; ++r) {
    const __m128i k = RoundKey(s, r);
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i)
      b[i] = Encrypt ? _mm_aesenc_si128(b[i], k) : _mm_aesdec_si128(b[i], k);
  }
  const __m128i k14 = RoundKey(s, 14);
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i)
    b[i] = Encrypt ? _mm_aesenclast_si128(b[i], k14) : _mm_aesdeclast_si128(b[i], k14);
}

inline __m128i LoadBlock(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void StoreBlock(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

template <int N, bool Encrypt>
inline void PlainGroup(const AesSchedule* s, uint8_t* data) {
  __m128i b[N];
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) b[i] = LoadBlock(data + 16 * i);
  Rounds<N, Encrypt>(s, b);
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) StoreBlock(data + 16 * i, b[i]);
}

// Blocks whitened before and after the rounds with the values in w.
template <int N, bool Encrypt>
inline __attribute__((always_inline)) void WhitenedRounds(const AesSchedule* s, uint8_t* data,
                                                          const __m128i (&w)[N]) {
  __m128i b[N];
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) b[i] = _mm_xor_si128(LoadBlock(data + 16 * i), w[i]);
  Rounds<N, Encrypt>(s, b);
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) StoreBlock(data + 16 * i, _mm_xor_si128(b[i], w[i]));
}

template <int N, bool Encrypt>
inline void WhitenedGroup(const AesSchedule* s, uint8_t* data, const uint8_t* whitening) {
  __m128i w[N];
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) w[i] = LoadBlock(whitening + 16 * i);
  WhitenedRounds<N, Encrypt>(s, data, w);
}

template <bool Encrypt>
void WhitenedBlocks(const AesSchedule* s, uint8_t* data, const uint8_t* whitening, uint32_t count) {
  for (; count >= 8; count -= 8, data += 128, whitening += 128)
    WhitenedGroup<8, Encrypt>(s, data, whitening);
  if (count >= 4) {
    WhitenedGroup<4, Encrypt>(s, data, whitening);
    count -= 4, data += 64, whitening += 64;
  }
  for (; count >= 1; count -= 1, data += 16, whitening += 16)
    WhitenedGroup<1, Encrypt>(s, data, whitening);
}

// T * alpha^K, 0 < K <= 56, in XTS's little-endian reading: the 128-bit value shifted left
// by K (each 64-bit half shifted, the top K bits of the low half carried into the high
// one), the K bits shifted out of bit 127 folded back as their product with 0x87
// (x^7 + x^2 + x + 1), which stays inside the low half. The lanes of a group each take
// their own step, so no chain of doublings runs from block to block.
template <int K>
inline __m128i MulAlphaPow(__m128i t) {
  static_assert(K > 0 && K <= 56);
  const __m128i out = _mm_shuffle_epi32(_mm_srli_epi64(t, 64 - K), 0x4e);
  const __m128i shifted =
      _mm_xor_si128(_mm_slli_epi64(t, K), _mm_and_si128(out, _mm_set_epi64x(-1, 0)));
  return _mm_xor_si128(shifted, _mm_clmulepi64_si128(out, _mm_set_epi64x(0, 0x87), 0x00));
}

// The tweak of a data unit: its number as 16 little-endian bytes under the tweak key.
inline __m128i UnitTweak(const AesSchedule* tweakSchedule, uint64_t unit) {
  __m128i t[1] = {_mm_set_epi64x(0, static_cast<long long>(unit))};
  Rounds<1, true>(tweakSchedule, t);
  return t[0];
}

// T * alpha^8: the 128-bit value moved up by one byte, the byte shifted out of the top
// folded back as its product with 0x87, which fits the low 16 bits.
inline __m128i MulAlpha8(__m128i t) {
  return _mm_xor_si128(_mm_slli_si128(t, 1),
                       _mm_clmulepi64_si128(_mm_srli_si128(t, 15), _mm_cvtsi32_si128(0x87), 0x00));
}

// Keeps the whitening values of a group in memory while its rounds run: eight blocks and
// a round key fill the registers, and without this the compiler keeps the whitening values
// there too and shuffles a block to and from the stack in every round.
inline __attribute__((always_inline)) void ForgetRegisterCopies(__m128i (&t)[8]) {
  __asm__ __volatile__("" : "+m"(t));
}

// N blocks (N <= 8) whitened with t[0..N-1]. The whitening rides on the first and the last
// round key (E(P ^ T) ^ T is round 0 keyed with k0 ^ T and the last round keyed with
// k14 ^ T), which takes two steps off each block's chain.
template <int N, bool Encrypt>
inline __attribute__((always_inline)) void XtsGroup(const AesSchedule* s, uint8_t* data,
                                                    __m128i (&t)[8]) {
  __m128i b[N];
  const __m128i k0 = RoundKey(s, 0);
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i)
    b[i] = _mm_xor_si128(LoadBlock(data + 16 * i), _mm_xor_si128(t[i], k0));
  ForgetRegisterCopies(t);
#pragma GCC unroll 13
  for (int r = 1; r < 14; ++r) {
    const __m128i k = RoundKey(s, r);
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i)
      b[i] = Encrypt ? _mm_aesenc_si128(b[i], k) : _mm_aesdec_si128(b[i], k);
  }
  const __m128i k14 = RoundKey(s, 14);
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) {
    const __m128i last = _mm_xor_si128(k14, t[i]);
    StoreBlock(data + 16 * i,
               Encrypt ? _mm_aesenclast_si128(b[i], last) : _mm_aesdeclast_si128(b[i], last));
  }
}

template <bool Encrypt, int... N>
inline __attribute__((always_inline)) void XtsRest(const AesSchedule* s, uint8_t* data,
                                                   __m128i (&t)[8], uint32_t blocks,
                                                   std::integer_sequence<int, N...>) {
  ((blocks == N + 1 ? XtsGroup<N + 1, Encrypt>(s, data, t) : void()), ...);
}

// The first `blocks` (at most 32) blocks of one data unit whose tweak is t0, eight side by
// side: entry i of t holds the whitening value of block 8g + i and steps on by alpha^8.
template <bool Encrypt>
inline __attribute__((always_inline)) void XtsUnit(const AesSchedule* s, uint8_t* data, __m128i t0,
                                                   uint32_t blocks, __m128i (&t)[8]) {
  t[0] = t0;
  t[1] = MulAlphaPow<1>(t0);
  t[2] = MulAlphaPow<2>(t0);
  t[3] = MulAlphaPow<3>(t0);
  t[4] = MulAlphaPow<4>(t0);
  t[5] = MulAlphaPow<5>(t0);
  t[6] = MulAlphaPow<6>(t0);
  t[7] = MulAlphaPow<7>(t0);
  for (; blocks >= 8; blocks -= 8, data += 128) {
    XtsGroup<8, Encrypt>(s, data, t);
    if (blocks == 8) return;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) t[i] = MulAlpha8(t[i]);
  }
  XtsRest<Encrypt>(s, data, t, blocks, std::make_integer_sequence<int, 7>());
}

template <bool Encrypt>
void XtsUnits(const AesSchedule* dataSchedule, const AesSchedule* tweakSchedule, uint8_t* data,
              uint64_t unit, uint32_t blocks) {
  if (blocks == 0) return;
  alignas(16) __m128i whitening[8];
  __m128i tweak = UnitTweak(tweakSchedule, unit);
  for (;;) {
    const uint32_t run = blocks < 32 ? blocks : 32;
    blocks -= run;
    const __m128i current = tweak;
    // The next unit's tweak goes through its rounds beside this unit's blocks.
    if (blocks != 0) tweak = UnitTweak(tweakSchedule, unit + 1);
    XtsUnit<Encrypt>(dataSchedule, data, current, run, whitening);
    if (blocks == 0) break;
    data += 512;
    ++unit;
  }
  for (auto& w : whitening) _mm_store_si128(&w, _mm_setzero_si128());
  __asm__ __volatile__("" : : "r"(whitening) : "memory");
}

// The LRW tweak K2 (x) index from the 128-bit table (group g, entry v at (16g + v) * 16;
// groups 2j and 2j+1 serve the low and high nibble of byte j of the big-endian index).
inline __m128i LrwEntry(const uint8_t* table, int group, uint64_t v) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + (16 * group + v) * 16));
}

inline __m128i LrwProduct(const uint8_t* table, uint64_t index) {
  __m128i t = _mm_setzero_si128();
  for (int j = 7; j >= 0 && index != 0; --j, index >>= 8)
    t = _mm_xor_si128(t, _mm_xor_si128(LrwEntry(table, 2 * j, index & 15),
                                       LrwEntry(table, 2 * j + 1, (index >> 4) & 15)));
  return t;
}

// Moves the tweak from index to index + 1: the two differ by K2 (x) (I ^ (I+1)), two
// lookups while the carry stays inside the low byte.
inline void LrwNext(const uint8_t* table, uint64_t& index, __m128i& tweak) {
  const uint64_t change = index ^ (index + 1);
  ++index;
  if (change < 256)
    tweak = _mm_xor_si128(
        tweak, _mm_xor_si128(LrwEntry(table, 14, change & 15), LrwEntry(table, 15, change >> 4)));
  else
    tweak = _mm_xor_si128(tweak, LrwProduct(table, change));
}

template <int N, bool Encrypt>
inline void LrwGroup(const AesSchedule* s, uint8_t* data, const uint8_t* table, uint64_t& index,
                     __m128i& tweak) {
  __m128i t[N];
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) {
    t[i] = tweak;
    LrwNext(table, index, tweak);
  }
  WhitenedRounds<N, Encrypt>(s, data, t);
}

template <bool Encrypt>
void LrwBlocks(const AesSchedule* s, uint8_t* data, const uint8_t* table, uint64_t index,
               uint32_t count) {
  __m128i tweak = LrwProduct(table, index);
  for (; count >= 8; count -= 8, data += 128) LrwGroup<8, Encrypt>(s, data, table, index, tweak);
  for (; count >= 1; count -= 1, data += 16) LrwGroup<1, Encrypt>(s, data, table, index, tweak);
}

}  // namespace

void AesNiLrwEncrypt(const AesSchedule* schedule, const uint8_t* table, uint8_t* data,
                     uint64_t firstIndex, uint32_t count) {
  LrwBlocks<true>(schedule, data, table, firstIndex, count);
  ClearVectorRegisters();
}

void AesNiLrwDecrypt(const AesSchedule* decryptionSchedule, const uint8_t* table, uint8_t* data,
                     uint64_t firstIndex, uint32_t count) {
  LrwBlocks<false>(decryptionSchedule, data, table, firstIndex, count);
  ClearVectorRegisters();
}

void AesNiXtsEncrypt(const AesSchedule* dataSchedule, const AesSchedule* tweakSchedule,
                     uint8_t* data, uint64_t firstUnit, uint32_t blocks) {
  XtsUnits<true>(dataSchedule, tweakSchedule, data, firstUnit, blocks);
  ClearVectorRegisters();
}

void AesNiXtsDecrypt(const AesSchedule* dataDecryptionSchedule, const AesSchedule* tweakSchedule,
                     uint8_t* data, uint64_t firstUnit, uint32_t blocks) {
  XtsUnits<false>(dataDecryptionSchedule, tweakSchedule, data, firstUnit, blocks);
  ClearVectorRegisters();
}

void AesNiEncryptBlocksWhitened(const AesSchedule* schedule, uint8_t* data,
                                const uint8_t* whitening, uint32_t count) {
  WhitenedBlocks<true>(schedule, data, whitening, count);
  ClearVectorRegisters();
}

void AesNiDecryptBlocksWhitened(const AesSchedule* decryptionSchedule, uint8_t* data,
                                const uint8_t* whitening, uint32_t count) {
  WhitenedBlocks<false>(decryptionSchedule, data, whitening, count);
  ClearVectorRegisters();
}

void AesNiEncryptBlock(const AesSchedule* schedule, uint8_t block[kAesBlockSize]) {
  PlainGroup<1, true>(schedule, block);
  ClearVectorRegisters();
}

void AesNiDecryptBlock(const AesSchedule* decryptionSchedule, uint8_t block[kAesBlockSize]) {
  PlainGroup<1, false>(decryptionSchedule, block);
  ClearVectorRegisters();
}

// Four groups of seven blocks and one of four keep the pipelines busy.
void AesNiEncryptSector(const AesSchedule* schedule, uint8_t data[512]) {
  for (int g = 0; g < 4; ++g) PlainGroup<7, true>(schedule, data + 16 * 7 * g);
  PlainGroup<4, true>(schedule, data + 16 * 28);
  ClearVectorRegisters();
}

void AesNiDecryptSector(const AesSchedule* decryptionSchedule, uint8_t data[512]) {
  for (int g = 0; g < 4; ++g) PlainGroup<7, false>(decryptionSchedule, data + 16 * 7 * g);
  PlainGroup<4, false>(decryptionSchedule, data + 16 * 28);
  ClearVectorRegisters();
}

void AesNiEncryptBlocks(const AesSchedule* schedule, uint8_t* data, uint32_t count) {
  for (; count >= 32; count -= 32, data += 512) AesNiEncryptSector(schedule, data);
  for (; count >= 8; count -= 8, data += 128) PlainGroup<8, true>(schedule, data);
  for (; count >= 1; count -= 1, data += 16) PlainGroup<1, true>(schedule, data);
  ClearVectorRegisters();
}

void AesNiDecryptBlocks(const AesSchedule* decryptionSchedule, uint8_t* data, uint32_t count) {
  for (; count >= 32; count -= 32, data += 512) AesNiDecryptSector(decryptionSchedule, data);
  for (; count >= 8; count -= 8, data += 128) PlainGroup<8, false>(decryptionSchedule, data);
  for (; count >= 1; count -= 1, data += 16) PlainGroup<1, false>(decryptionSchedule, data);
  ClearVectorRegisters();
}

}  // namespace vesp::crypto
