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

int HasVaesInstructions() {
  static const int answer = [] {
    if (HasAesNiInstructions() == 0) return 0;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return 0;
    // The 256-bit registers are usable only when the system saves them: OSXSAVE, and XCR0
    // with the SSE and AVX state bits.
    if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return 0;
    unsigned xcr0Low = 0, xcr0High = 0;
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    if ((xcr0Low & 6) != 6) return 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return 0;
    const bool avx2 = (b & bit_AVX2) != 0, vaes = (c & bit_VAES) != 0,
               vpclmulqdq = (c & bit_VPCLMULQDQ) != 0;
    return avx2 && vaes && vpclmulqdq ? 1 : 0;
  }();
  return answer;
}

}  // namespace vesp::crypto
