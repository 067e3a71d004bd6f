#include <cpuid.h>

#include "crypto_core/cipher/aes_ni.h"

namespace vesp::crypto {

int HasAesNiInstructions() {
  static const int answer = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return 0;
    // The AES code also uses SSE4.1 and PCLMULQDQ encodings; every processor with AES has
    // them, but check so that no path can fault.
    const bool aes = (c & bit_AES) != 0, sse41 = (c & bit_SSE4_1) != 0,
               clmul = (c & bit_PCLMUL) != 0;
    return aes && sse41 && clmul ? 1 : 0;
  }();
  return answer;
}

}  // namespace vesp::crypto
