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
// (x^7 + x^2 + x + 1), which stays inside the low half. Each power is one step from T, so
// the first values of a call are formed side by side rather than one after the other.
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

// Whitening values of two groups of eight blocks: the one whose rounds run and the next.
struct alignas(16) XtsWhitening {
  uint64_t halves[2][16];
};

inline __attribute__((always_inline)) void ForgetRegisterCopies(XtsWhitening& w) {
  __asm__ __volatile__("" : "+m"(w));
}

// Eight whitening values from (lo, hi) on into `next`, (lo, hi) left at the one after them.
// The doubling runs in the 64-bit integer registers while the vector units run rounds.
inline __attribute__((always_inline)) void NextWhitening(uint64_t* next, uint64_t& lo,
                                                         uint64_t& hi) {
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    next[2 * j] = lo;
    next[2 * j + 1] = hi;
    const uint64_t fold = static_cast<uint64_t>(static_cast<int64_t>(hi) >> 63) & 0x87;
    hi = (hi << 1) | (lo >> 63);
    lo = (lo << 1) ^ fold;
  }
}

inline __m128i Whitening(const uint64_t* w, int i) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(w + 2 * i));
}

// N blocks (N <= 8) whitened with the values in `current`; when `more`, the next group's
// values are formed into `next` meanwhile. The whitening rides on the first and the last
// round key (E(P ^ T) ^ T is round 0 keyed with k0 ^ T and the last round keyed with
// k14 ^ T), which takes two steps off each block's chain.
template <int N, bool Encrypt>
inline __attribute__((always_inline)) void XtsGroup(const AesSchedule* s, uint8_t* data,
                                                    XtsWhitening& w, int current, bool more,
                                                    uint64_t& lo, uint64_t& hi) {
  __m128i b[N];
  const uint64_t* t = w.halves[current];
  const __m128i k0 = RoundKey(s, 0);
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i)
    b[i] = _mm_xor_si128(LoadBlock(data + 16 * i), _mm_xor_si128(Whitening(t, i), k0));
  if (more) NextWhitening(w.halves[1 - current], lo, hi);
  ForgetRegisterCopies(w);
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
    const __m128i last = _mm_xor_si128(k14, Whitening(t, i));
    StoreBlock(data + 16 * i,
               Encrypt ? _mm_aesenclast_si128(b[i], last) : _mm_aesdeclast_si128(b[i], last));
  }
}

template <bool Encrypt, int... N>
inline __attribute__((always_inline)) void XtsRest(const AesSchedule* s, uint8_t* data,
                                                   XtsWhitening& w, int current, uint32_t blocks,
                                                   std::integer_sequence<int, N...>) {
  uint64_t lo = 0, hi = 0;
  ((blocks == N + 1 ? XtsGroup<N + 1, Encrypt>(s, data, w, current, false, lo, hi) : void()), ...);
}

// The first eight whitening values of a data unit whose tweak is t0, side by side in the
// vector registers; (lo, hi) receives the ninth.
inline __attribute__((always_inline)) void FirstWhitening(__m128i t0, uint64_t* w, uint64_t& lo,
                                                          uint64_t& hi) {
  __m128i* first = reinterpret_cast<__m128i*>(w);
  _mm_store_si128(first + 0, t0);
  _mm_store_si128(first + 1, MulAlphaPow<1>(t0));
  _mm_store_si128(first + 2, MulAlphaPow<2>(t0));
  _mm_store_si128(first + 3, MulAlphaPow<3>(t0));
  _mm_store_si128(first + 4, MulAlphaPow<4>(t0));
  _mm_store_si128(first + 5, MulAlphaPow<5>(t0));
  _mm_store_si128(first + 6, MulAlphaPow<6>(t0));
  _mm_store_si128(first + 7, MulAlphaPow<7>(t0));
  const __m128i ninth = MulAlphaPow<8>(t0);
  lo = static_cast<uint64_t>(_mm_cvtsi128_si64(ninth));
  hi = static_cast<uint64_t>(_mm_extract_epi64(ninth, 1));
}

// The data units from `unit` on, in groups of eight blocks. The whitening values of the
// first group come from the first tweak side by side; every later group's are doubled on in
// the integer registers while the group before it runs its rounds, across the end of a unit
// too (from the next unit's tweak, whose rounds run beside the unit before it).
template <bool Encrypt>
void XtsUnits(const AesSchedule* dataSchedule, const AesSchedule* tweakSchedule, uint8_t* data,
              uint64_t unit, uint32_t blocks) {
  if (blocks == 0) return;
  XtsWhitening whitening;
  uint64_t lo = 0, hi = 0;
  FirstWhitening(UnitTweak(tweakSchedule, unit), whitening.halves[0], lo, hi);
  int current = 0;
  for (;;) {
    uint32_t run = blocks < 32 ? blocks : 32;
    blocks -= run;
    const __m128i nextTweak =
        blocks != 0 ? UnitTweak(tweakSchedule, unit + 1) : _mm_setzero_si128();
    for (; run > 8; run -= 8, data += 128, current = 1 - current)
      XtsGroup<8, Encrypt>(dataSchedule, data, whitening, current, true, lo, hi);
    if (run == 8 && blocks != 0) {
      lo = static_cast<uint64_t>(_mm_cvtsi128_si64(nextTweak));
      hi = static_cast<uint64_t>(_mm_extract_epi64(nextTweak, 1));
      XtsGroup<8, Encrypt>(dataSchedule, data, whitening, current, true, lo, hi);
      data += 128;
      current = 1 - current;
      ++unit;
      continue;
    }
    // The last group of the call (a unit ends early only at the end of the call).
    XtsRest<Encrypt>(dataSchedule, data, whitening, current, run,
                     std::make_integer_sequence<int, 8>());
    break;
  }
  for (auto& half : whitening.halves)
    for (auto& word : half) word = 0;
  __asm__ __volatile__("" : : "r"(&whitening) : "memory");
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
