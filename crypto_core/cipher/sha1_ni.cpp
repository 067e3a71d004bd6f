// SHA-1 compression with the processor's SHA instructions. Built with -msha -msse4.1; only
// called after HasShaInstructions() said yes.
#include <immintrin.h>

#include "crypto_core/cipher/sha1_compress.h"

namespace vesp::crypto {

// Runs the 80 rounds as 20 groups of four with the SHA instructions and adds the result into
// state, as the portable form does.
void Sha1CompressWordsShaNi(uint32_t state[5], const uint32_t words[16]) {
  // a..d are loaded in order and then lane-reversed with 0x1B, so a sits in the highest lane.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  // e goes in the highest lane, and the other lanes are zero.
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  // Saved for the feed-forward at the end.
  const __m128i abcdSave = abcd;
  const __m128i eSave = e0;
  __m128i msg[4];
  // The instructions want the earliest word in the highest lane.
  for (int i = 0; i < 4; ++i)
    msg[i] =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4 * i)), 0x1B);
  __m128i e1;

// Group g uses msg[g&3] as words 4g to 4g+3 and round function F, which is 0 for rounds 0-19 and
// rises to 3 for rounds 60-79. e0 and e1 take turns. Each group's sha1nexte derives the next e
// from the abcd kept by the group before and adds the words, while group 0 adds its words directly
// to the initial e. The msg1, xor and msg2 steps build later words in place. They are limited to
// groups 1 to 18, so no word beyond round 79 is computed.
#define VESP_SHA1_GROUP(g, F)                                                                  \
  do {                                                                                         \
    __m128i& m = msg[(g)&3];                                                                   \
    if ((g) == 0) {                                                                            \
      e0 = _mm_add_epi32(e0, m);                                                               \
      e1 = abcd;                                                                               \
      abcd = _mm_sha1rnds4_epu32(abcd, e0, F);                                                 \
    } else if ((g)&1) {                                                                        \
      e1 = _mm_sha1nexte_epu32(e1, m);                                                         \
      e0 = abcd;                                                                               \
      abcd = _mm_sha1rnds4_epu32(abcd, e1, F);                                                 \
    } else {                                                                                   \
      e0 = _mm_sha1nexte_epu32(e0, m);                                                         \
      e1 = abcd;                                                                               \
      abcd = _mm_sha1rnds4_epu32(abcd, e0, F);                                                 \
    }                                                                                          \
    if ((g) >= 3 && (g) <= 18) msg[((g) + 1) & 3] = _mm_sha1msg2_epu32(msg[((g) + 1) & 3], m); \
    if ((g) >= 1 && (g) <= 16) msg[((g) + 3) & 3] = _mm_sha1msg1_epu32(msg[((g) + 3) & 3], m); \
    if ((g) >= 2 && (g) <= 17) msg[((g) + 2) & 3] = _mm_xor_si128(msg[((g) + 2) & 3], m);      \
  } while (0)

  VESP_SHA1_GROUP(0, 0);
  VESP_SHA1_GROUP(1, 0);
  VESP_SHA1_GROUP(2, 0);
  VESP_SHA1_GROUP(3, 0);
  VESP_SHA1_GROUP(4, 0);
  VESP_SHA1_GROUP(5, 1);
  VESP_SHA1_GROUP(6, 1);
  VESP_SHA1_GROUP(7, 1);
  VESP_SHA1_GROUP(8, 1);
  VESP_SHA1_GROUP(9, 1);
  VESP_SHA1_GROUP(10, 2);
  VESP_SHA1_GROUP(11, 2);
  VESP_SHA1_GROUP(12, 2);
  VESP_SHA1_GROUP(13, 2);
  VESP_SHA1_GROUP(14, 2);
  VESP_SHA1_GROUP(15, 3);
  VESP_SHA1_GROUP(16, 3);
  VESP_SHA1_GROUP(17, 3);
  VESP_SHA1_GROUP(18, 3);
  VESP_SHA1_GROUP(19, 3);
#undef VESP_SHA1_GROUP

  // After the last group e0 holds A of the round before, from which the final E follows.
  e0 = _mm_sha1nexte_epu32(e0, eSave);
  // Feed-forward of a..d.
  abcd = _mm_add_epi32(abcd, abcdSave);
  // The lanes are reversed back so that state receives a, b, c and d in order.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

}  // namespace vesp::crypto
