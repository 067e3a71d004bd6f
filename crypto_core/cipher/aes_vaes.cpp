// XTS with the processor's 256-bit AES instructions (VAES, two blocks per instruction) and
// carry-less multiplication (VPCLMULQDQ). Built with -mavx2 -mvaes -mvpclmulqdq; reached
// only after HasVaesInstructions() said yes (aes_ni_detect.cpp, built without them). Only
// declarations are included here, so that no inline function of a header is compiled with
// these instructions and then chosen by the linker for callers on other processors.
#include <immintrin.h>

#include <utility>

#include "crypto_core/cipher/aes_ni.h"

namespace vesp::crypto {
namespace {

inline __m128i RoundKey128(const AesSchedule* s, int r) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s->words + 4 * r));
}

// A round key in both halves.
inline __m256i RoundKey(const AesSchedule* s, int r) {
  return _mm256_broadcastsi128_si256(RoundKey128(s, r));
}

// The tweak of a data unit: its number as 16 little-endian bytes under the tweak key.
inline __m128i UnitTweak(const AesSchedule* tweakSchedule, uint64_t unit) {
  __m128i t =
      _mm_xor_si128(_mm_set_epi64x(0, static_cast<long long>(unit)), RoundKey128(tweakSchedule, 0));
  for (int r = 1; r < 14; ++r) t = _mm_aesenc_si128(t, RoundKey128(tweakSchedule, r));
  return _mm_aesenclast_si128(t, RoundKey128(tweakSchedule, 14));
}

// Each half times alpha^K, 0 < K <= 56, in XTS's little-endian reading: the 128-bit value
// shifted left by K (the top K bits of the low 64 carried into the high 64), the K bits
// shifted out of bit 127 folded back as their product with 0x87 (x^7 + x^2 + x + 1), which
// stays inside the low 64 bits.
template <int K>
inline __m256i MulAlphaPow(__m256i t) {
  static_assert(K > 0 && K <= 56);
  const __m256i out = _mm256_shuffle_epi32(_mm256_srli_epi64(t, 64 - K), 0x4e);
  const __m256i shifted = _mm256_xor_si256(_mm256_slli_epi64(t, K),
                                           _mm256_and_si256(out, _mm256_set_epi64x(-1, 0, -1, 0)));
  return _mm256_xor_si256(shifted,
                          _mm256_clmulepi64_epi128(out, _mm256_set_epi64x(0, 0x87, 0, 0x87), 0x00));
}

// Each half times alpha^16: moved up by two bytes, the two bytes shifted out folded back
// as their product with 0x87.
inline __m256i MulAlpha16(__m256i t) {
  return _mm256_xor_si256(_mm256_bslli_epi128(t, 2),
                          _mm256_clmulepi64_epi128(_mm256_bsrli_epi128(t, 14),
                                                   _mm256_set_epi64x(0, 0x87, 0, 0x87), 0x00));
}

constexpr int kPairs = 8;  // registers side by side: sixteen blocks

// Keeps the whitening values of a group in memory while its rounds run: eight registers of
// blocks and a round key fill the registers, and without this the compiler keeps the
// whitening values there too and moves blocks to and from the stack in every round.
inline __attribute__((always_inline)) void ForgetRegisterCopies(__m256i (&t)[kPairs]) {
  __asm__ __volatile__("" : "+m"(t));
}

// 2N blocks (N <= kPairs) whitened with t[0..N-1], two per register. The whitening rides on
// the first and the last round key (E(P ^ T) ^ T is round 0 keyed with k0 ^ T and the last
// round keyed with k14 ^ T).
template <int N, bool Encrypt>
inline __attribute__((always_inline)) void XtsGroup(const AesSchedule* s, uint8_t* data,
                                                    __m256i (&t)[kPairs]) {
  __m256i b[N];
  const __m256i k0 = RoundKey(s, 0);
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i)
    b[i] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32 * i)),
                            _mm256_xor_si256(t[i], k0));
  ForgetRegisterCopies(t);
#pragma GCC unroll 13
  for (int r = 1; r < 14; ++r) {
    const __m256i k = RoundKey(s, r);
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i)
      b[i] = Encrypt ? _mm256_aesenc_epi128(b[i], k) : _mm256_aesdec_epi128(b[i], k);
  }
  const __m256i k14 = RoundKey(s, 14);
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) {
    const __m256i last = _mm256_xor_si256(k14, t[i]);
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(data + 32 * i),
        Encrypt ? _mm256_aesenclast_epi128(b[i], last) : _mm256_aesdeclast_epi128(b[i], last));
  }
}

// One block whitened with w.
template <bool Encrypt>
inline void XtsBlock(const AesSchedule* s, uint8_t* data, __m128i w) {
  __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)),
                            _mm_xor_si128(w, RoundKey128(s, 0)));
  for (int r = 1; r < 14; ++r)
    b = Encrypt ? _mm_aesenc_si128(b, RoundKey128(s, r)) : _mm_aesdec_si128(b, RoundKey128(s, r));
  const __m128i last = _mm_xor_si128(RoundKey128(s, 14), w);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(data),
                   Encrypt ? _mm_aesenclast_si128(b, last) : _mm_aesdeclast_si128(b, last));
}

// The pairs of a last, short group (1 to kPairs - 1 of them).
template <bool Encrypt, int... N>
inline __attribute__((always_inline)) void XtsRest(const AesSchedule* s, uint8_t* data,
                                                   __m256i (&t)[kPairs], uint32_t pairs,
                                                   std::integer_sequence<int, N...>) {
  ((pairs == N + 1 ? XtsGroup<N + 1, Encrypt>(s, data, t) : void()), ...);
}

template <int... I>
inline __attribute__((always_inline)) void FirstWhitening(__m256i pair, __m256i (&t)[kPairs],
                                                          std::integer_sequence<int, I...>) {
  t[0] = pair;
  ((t[I + 1] = MulAlphaPow<2 * (I + 1)>(pair)), ...);
}

// The first `blocks` (at most 32) blocks of one data unit whose tweak is t0, sixteen side
// by side: register i of t holds the whitening values of blocks 16g + 2i and 16g + 2i + 1
// and steps on by alpha^16 from group to group.
template <bool Encrypt>
inline __attribute__((always_inline)) void XtsUnit(const AesSchedule* s, uint8_t* data, __m128i t0,
                                                   uint32_t blocks, __m256i (&t)[kPairs]) {
  const __m256i both = _mm256_broadcastsi128_si256(t0);
  FirstWhitening(_mm256_blend_epi32(both, MulAlphaPow<1>(both), 0xf0), t,
                 std::make_integer_sequence<int, kPairs - 1>());
  for (; blocks >= 2 * kPairs; blocks -= 2 * kPairs, data += 32 * kPairs) {
    XtsGroup<kPairs, Encrypt>(s, data, t);
    if (blocks == 2 * kPairs) return;
#pragma GCC unroll 8
    for (int i = 0; i < kPairs; ++i) t[i] = MulAlpha16(t[i]);
  }
  const uint32_t pairs = blocks / 2;
  XtsRest<Encrypt>(s, data, t, pairs, std::make_integer_sequence<int, kPairs - 1>());
  if (blocks % 2 != 0) XtsBlock<Encrypt>(s, data + 32 * pairs, _mm256_castsi256_si128(t[pairs]));
}

template <bool Encrypt>
void XtsUnits(const AesSchedule* dataSchedule, const AesSchedule* tweakSchedule, uint8_t* data,
              uint64_t unit, uint32_t blocks) {
  if (blocks == 0) return;
  alignas(32) __m256i whitening[kPairs];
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
  for (auto& w : whitening) _mm256_store_si256(&w, _mm256_setzero_si256());
  __asm__ __volatile__("" : : "r"(whitening) : "memory");
}

}  // namespace

// vzeroall clears every vector register the code above can use (ymm0-15 whole), for the
// reason ClearVectorRegisters in aes_ni.cpp gives, and leaves the upper halves clean for
// the SSE code that runs next.
void AesVaesXtsEncrypt(const AesSchedule* dataSchedule, const AesSchedule* tweakSchedule,
                       uint8_t* data, uint64_t firstUnit, uint32_t blocks) {
  XtsUnits<true>(dataSchedule, tweakSchedule, data, firstUnit, blocks);
  _mm256_zeroall();
}

void AesVaesXtsDecrypt(const AesSchedule* dataDecryptionSchedule, const AesSchedule* tweakSchedule,
                       uint8_t* data, uint64_t firstUnit, uint32_t blocks) {
  XtsUnits<false>(dataDecryptionSchedule, tweakSchedule, data, firstUnit, blocks);
  _mm256_zeroall();
}

}  // namespace vesp::crypto
