// The SHA-1 compression on words, shared by SHA-1, HMAC and PBKDF2 inside the cipher code.
#pragma once

#include <cstdint>

namespace vesp::crypto {

// state += compression of the 16 message words (already in big-endian-read form).
// Uses the processor's SHA instructions when it has them.
void Sha1CompressWords(uint32_t state[5], const uint32_t words[16]);
// The portable form, always.
void Sha1CompressWordsPortable(uint32_t state[5], const uint32_t words[16]);
// 1 when the processor offers the SHA instructions (CPUID leaf 7, EBX bit 29) with SSE4.1.
int HasShaInstructions();

}  // namespace vesp::crypto
