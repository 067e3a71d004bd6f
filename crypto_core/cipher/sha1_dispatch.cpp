/*
 * Chooses the SHA-1 compression at each call: the SHA-instruction form when CPUID reports both SHA
 * and SSE4.1, and the portable form otherwise.
 */
#include <cpuid.h>

#include "crypto_core/cipher/sha1_compress.h"

namespace vesp::crypto {

void Sha1CompressWordsShaNi(uint32_t state[5], const uint32_t words[16]);  // sha1_ni.cpp

int HasShaInstructions() {
  // Detected once, on the first call; later calls return the stored answer.
  static const int answer = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return 0;
    const bool sse41 = (c & bit_SSE4_1) != 0;
    // Leaf 7 is queried only when the processor reports that it exists.
    if (__get_cpuid_max(0, nullptr) < 7) return 0;
    __cpuid_count(7, 0, a, b, c, d);
    return sse41 && (b & bit_SHA) != 0 ? 1 : 0;
  }();
  return answer;
}

void Sha1CompressWords(uint32_t state[5], const uint32_t words[16]) {
  if (HasShaInstructions())
    Sha1CompressWordsShaNi(state, words);
  else
    Sha1CompressWordsPortable(state, words);
}

}  // namespace vesp::crypto
