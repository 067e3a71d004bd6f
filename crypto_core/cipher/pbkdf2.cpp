/*
 * Computes PBKDF2-HMAC-SHA1 output blocks. Each public entry builds one HmacSha1Key from the
 * password and hands it to BlockOnKey. BlockOnKey computes U1 with a full HMAC over the salt and
 * the big-endian block index. It then runs the remaining iterations through MacWords on the key's
 * inner and outer states, XORing each U into T. DeriveHeaderKey joins blocks from index 1 and cuts
 * the last one short, while DeriveHeaderKeyBlocks computes only a chosen run. Because the key is
 * built once per call, its pad states serve every block of that call.
 */
#include "crypto_core/cipher/pbkdf2.h"

#include <cstring>

#include "crypto_core/cipher/hmac_sha1.h"
#include "crypto_core/cipher/sha1_compress.h"
#include "platform/byte_order.h"
#include "platform/secure_memory.h"

namespace vesp::crypto {

using vesp::platform::LoadBe32;
using vesp::platform::StoreBe32;

namespace {

// One HMAC of a 20-byte message given as five words, on the cached pad states: two
// compressions, no byte conversion. in and out may be the same.
inline void MacWords(const uint32_t inner[5], const uint32_t outer[5], const uint32_t in[5],
                     uint32_t out[5], uint32_t block[16]) {
  // Words 5..15 of block already hold the fixed padding set by the caller. Copying in into block
  // before out is written is what lets in and out be the same array.
  uint32_t state[5];
  for (int i = 0; i < 5; ++i) block[i] = in[i];
  std::memcpy(state, inner, sizeof state);
  Sha1CompressWords(state, block);
  // The inner digest is again 20 bytes after a 64-byte pad, so it fits the same padded block and
  // only its five words are replaced.
  for (int i = 0; i < 5; ++i) block[i] = state[i];
  std::memcpy(state, outer, sizeof state);
  Sha1CompressWords(state, block);
  for (int i = 0; i < 5; ++i) out[i] = state[i];
}

void BlockOnKey(const HmacSha1Key& key, const uint8_t* salt, size_t saltLength, uint32_t blockIndex,
                uint32_t iterations, uint8_t out[kPbkdf2BlockSize]) {
  // U1 = HMAC(password, salt || INT(i)).
  uint8_t first[kPbkdf2BlockSize];
  uint8_t index[4];
  StoreBe32(index, blockIndex);
  key.Mac(salt, saltLength, index, 4, first);
  uint32_t u[5], t[5];
  // T starts as U1. The words are read big-endian as SHA-1 reads them, so later iterations work on
  // words with no byte conversion.
  for (int i = 0; i < 5; ++i) t[i] = u[i] = LoadBe32(first + 4 * i);
  // The message block of a 20-byte message after a 64-byte pad: padding and bit length fixed.
  uint32_t block[16] = {};
  // Byte 20 gets the 0x80 end marker, and the low length word holds (64 + 20) * 8 = 672 bits.
  block[5] = 0x80000000u;
  block[15] = (64 + 20) * 8;
  // Runs iterations - 1 times because U1 is already in T; with 1 iteration, T = U1.
  for (uint32_t n = 1; n < iterations; ++n) {
    MacWords(key.InnerState(), key.OuterState(), u, u, block);
    for (int i = 0; i < 5; ++i) t[i] ^= u[i];
  }
  for (int i = 0; i < 5; ++i) StoreBe32(out + 4 * i, t[i]);
  platform::SecureWipe(first, sizeof first);
  platform::SecureWipe(u, sizeof u);
  platform::SecureWipe(t, sizeof t);
  platform::SecureWipe(block, sizeof block);
}

}  // namespace

void Pbkdf2BlockWithIterations(const uint8_t* password, size_t passwordLength, const uint8_t* salt,
                               size_t saltLength, uint32_t blockIndex, uint32_t iterations,
                               uint8_t out[kPbkdf2BlockSize]) {
  const HmacSha1Key key(password, passwordLength);
  // An iteration count of 0 is raised to 1, so U1 is always produced.
  BlockOnKey(key, salt, saltLength, blockIndex, iterations < 1 ? 1 : iterations, out);
}

void Pbkdf2Block(const uint8_t* password, size_t passwordLength,
                 const uint8_t salt[kHeaderSaltSize], uint32_t blockIndex,
                 uint8_t out[kPbkdf2BlockSize]) {
  Pbkdf2BlockWithIterations(password, passwordLength, salt, kHeaderSaltSize, blockIndex,
                            kHeaderKeyIterations, out);
}

bool DeriveHeaderKeyBlocks(const uint8_t* password, size_t passwordLength,
                           const uint8_t salt[kHeaderSaltSize], uint32_t firstBlock,
                           uint32_t blockCount, uint8_t* out) {
  // Index 0 is not a PBKDF2 block. The sum check keeps firstBlock + blockCount within uint32, so
  // firstBlock + i never wraps. For example, firstBlock UINT32_MAX with blockCount 1 is refused.
  if (firstBlock == 0 || blockCount == 0 || blockCount > UINT32_MAX - firstBlock) return false;
  const HmacSha1Key key(password, passwordLength);
  for (uint32_t i = 0; i < blockCount; ++i)
    BlockOnKey(key, salt, kHeaderSaltSize, firstBlock + i, kHeaderKeyIterations,
               out + kPbkdf2BlockSize * i);
  return true;
}

void DeriveHeaderKey(const uint8_t* password, size_t passwordLength,
                     const uint8_t salt[kHeaderSaltSize], uint8_t* out, size_t outLength) {
  const HmacSha1Key key(password, passwordLength);
  uint8_t block[kPbkdf2BlockSize];
  // For outLength 256, blocks 1..12 give 240 bytes and block 13 gives its first 16. For outLength
  // 0, nothing is written.
  for (uint32_t index = 1; outLength != 0; ++index) {
    BlockOnKey(key, salt, kHeaderSaltSize, index, kHeaderKeyIterations, block);
    const size_t take = outLength < kPbkdf2BlockSize ? outLength : kPbkdf2BlockSize;
    std::memcpy(out, block, take);
    platform::SecureWipe(block, sizeof block);
    out += take;
    outLength -= take;
  }
}

}  // namespace vesp::crypto
