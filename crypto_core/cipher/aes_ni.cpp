// AES-256 with the processor's AES instructions. Built with -maes -msse4.1 -mpclmul; every
// entry is reached only after HasAesNiInstructions() said yes (see cipher_dispatch.cpp and
// aes_ni_detect.cpp, which are built without those options).
#include <immintrin.h>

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

// T * alpha in XTS's little-endian reading: each 64-bit half shifted left by one, the carry
// out of the low half into the high one and the carry out of bit 127 folded back as 0x87.
inline __m128i MulAlpha(__m128i t) {
  __m128i carries = _mm_shuffle_epi32(_mm_srai_epi32(t, 31), 0x13);
  carries = _mm_and_si128(carries, _mm_set_epi32(0, 1, 0, 0x87));
  return _mm_xor_si128(_mm_add_epi64(t, t), carries);
}

// N blocks with consecutive whitening values from `tweak`, which is advanced past them.
template <int N, bool Encrypt>
inline void XtsGroup(const AesSchedule* s, uint8_t* data, __m128i& tweak) {
  __m128i t[N];
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) {
    t[i] = tweak;
    tweak = MulAlpha(tweak);
  }
  WhitenedRounds<N, Encrypt>(s, data, t);
}

template <bool Encrypt>
void XtsUnits(const AesSchedule* dataSchedule, const AesSchedule* tweakSchedule, uint8_t* data,
              uint64_t unit, uint32_t blocks) {
  constexpr uint32_t kUnitsAtOnce = 8;
  alignas(16) uint8_t tweaks[16 * kUnitsAtOnce];
  while (blocks != 0) {
    // The tweaks of up to eight data units are enciphered side by side.
    const uint32_t units = (blocks + 31) / 32 < kUnitsAtOnce ? (blocks + 31) / 32 : kUnitsAtOnce;
    for (uint32_t u = 0; u < units; ++u) {
      const uint64_t number = unit + u;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(tweaks + 16 * u),
                       _mm_set_epi64x(0, static_cast<long long>(number)));
    }
    AesNiEncryptBlocks(tweakSchedule, tweaks, units);
    for (uint32_t u = 0; u < units; ++u) {
      __m128i tweak = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tweaks + 16 * u));
      uint32_t run = blocks < 32 ? blocks : 32;
      blocks -= run;
      if (run == 32) {
        for (int g = 0; g < 4; ++g) XtsGroup<7, Encrypt>(dataSchedule, data + 16 * 7 * g, tweak);
        XtsGroup<4, Encrypt>(dataSchedule, data + 16 * 28, tweak);
        data += 512;
        continue;
      }
      for (; run >= 7; run -= 7, data += 16 * 7) XtsGroup<7, Encrypt>(dataSchedule, data, tweak);
      for (; run >= 1; run -= 1, data += 16) XtsGroup<1, Encrypt>(dataSchedule, data, tweak);
    }
    unit += units;
  }
  for (uint32_t u = 0; u < kUnitsAtOnce; ++u)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tweaks + 16 * u), _mm_setzero_si128());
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
