/*
 * Precomputes the SHA-1 states left after compressing the key XORed with the inner (0x36) and
 * outer (0x5C) pad bytes, so each HMAC starts from those states instead of recompressing the pad
 * blocks. Mac resumes the inner state over the message, finalizes it, then compresses the 20-byte
 * inner digest under the outer state. MacDigest handles a 20-byte input with exactly two
 * compressions by building the one remaining padded block by hand. Every key-derived temporary is
 * wiped before returning.
 */
#include "crypto_core/cipher/hmac_sha1.h"

#include <cstring>

#include "platform/byte_order.h"
#include "platform/secure_memory.h"

namespace vesp::crypto {

using vesp::platform::StoreBe32;

namespace {

// A pad block: the key (hashed first when longer than a block) XOR the pad byte.
void PadState(const uint8_t* key, size_t keyLength, uint8_t padByte, uint32_t state[5]) {
  // Expects keyLength of at most one block; the constructor hashes longer keys first, so key[i] is
  // never read past 64 bytes.
  uint8_t block[kSha1BlockSize];
  for (size_t i = 0; i < kSha1BlockSize; ++i)
    block[i] = static_cast<uint8_t>((i < keyLength ? key[i] : 0) ^ padByte);
  Sha1Context context;
  Sha1Init(&context);
  // One compression and no finalization: the saved words are the midstate after a 64-byte prefix,
  // not a digest.
  Sha1Transform(context.state, block);
  std::memcpy(state, context.state, 20);
  platform::SecureWipe(&context, sizeof context);
  platform::SecureWipe(block, sizeof block);
}

// SHA-1 of (one block already absorbed into `state`) followed by a 20-byte message:
// the 20 bytes, the padding and the 84-byte length fit one more block.
void FinishOver20(const uint32_t state[5], const uint8_t message[20], uint8_t out[20]) {
  uint8_t block[kSha1BlockSize] = {};
  std::memcpy(block, message, 20);
  // Worked layout: 20 message bytes, the 0x80 marker at byte 20, zeros, then the total length of
  // 64 + 20 = 84 bytes = 672 bits in the last four bytes; bytes 56-59 stay zero because the length
  // fits in 32 bits.
  block[20] = 0x80;
  StoreBe32(block + 60, (64 + 20) * 8);
  uint32_t s[5];
  std::memcpy(s, state, sizeof s);
  Sha1Transform(s, block);
  for (int i = 0; i < 5; ++i) StoreBe32(out + 4 * i, s[i]);
  platform::SecureWipe(s, sizeof s);
  platform::SecureWipe(block, sizeof block);
}

}  // namespace

HmacSha1Key::HmacSha1Key(const uint8_t* key, size_t keyLength) {
  uint8_t hashed[kSha1DigestSize];
  // Per RFC 2104 a key longer than the 64-byte block is replaced by its 20-byte SHA-1 before
  // padding; shorter keys are zero-padded inside PadState.
  if (keyLength > kSha1BlockSize) {
    Sha1(key, keyLength, hashed);
    key = hashed;
    keyLength = kSha1DigestSize;
  }
  PadState(key, keyLength, 0x36, inner_);
  PadState(key, keyLength, 0x5C, outer_);
  platform::SecureWipe(hashed, sizeof hashed);
}

HmacSha1Key::~HmacSha1Key() {
  platform::SecureWipe(inner_, sizeof inner_);
  platform::SecureWipe(outer_, sizeof outer_);
}

void HmacSha1Key::Mac(const uint8_t* data, size_t dataLength, uint8_t out[kSha1DigestSize]) const {
  Mac(data, dataLength, nullptr, 0, out);
}

void HmacSha1Key::Mac(const uint8_t* first, size_t firstLength, const uint8_t* second,
                      size_t secondLength, uint8_t out[kSha1DigestSize]) const {
  Sha1Context context;
  std::memcpy(context.state, inner_, sizeof inner_);
  // The resumed context must count the 512 bits of the pad block already absorbed, or Sha1Final
  // would encode a length 64 bytes too short.
  context.count[0] = kSha1BlockSize * 8;
  context.count[1] = 0;
  Sha1Update(&context, first, firstLength);
  if (secondLength != 0) Sha1Update(&context, second, secondLength);
  uint8_t innerDigest[kSha1DigestSize];
  Sha1Final(innerDigest, &context);
  FinishOver20(outer_, innerDigest, out);
  platform::SecureWipe(innerDigest, sizeof innerDigest);
}

void HmacSha1Key::MacDigest(const uint8_t in[kSha1DigestSize], uint8_t out[kSha1DigestSize]) const {
  uint8_t innerDigest[kSha1DigestSize];
  // Both halves use FinishOver20 because the inner message and the inner digest are each exactly
  // 20 bytes after one absorbed pad block.
  FinishOver20(inner_, in, innerDigest);
  FinishOver20(outer_, innerDigest, out);
  platform::SecureWipe(innerDigest, sizeof innerDigest);
}

void HmacSha1(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t dataLength,
              uint8_t out[kSha1DigestSize]) {
  HmacSha1Key prepared(key, keyLength);
  prepared.Mac(data, dataLength, out);
}

}  // namespace vesp::crypto
