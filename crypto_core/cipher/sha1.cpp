/*
 * Computes SHA-1. Sha1Init loads the initial state, Sha1Update gathers input into 64-byte blocks
 * and compresses each full one, and Sha1Final pads, appends the bit length and writes the digest
 * before wiping the context. Every compression goes through Sha1Transform, which reads a block as
 * sixteen big-endian words and hands them to Sha1CompressWords. The portable compression here
 * keeps a rolling schedule of sixteen words instead of eighty and wipes its working copy after
 * each block.
 */
#include "crypto_core/cipher/sha1.h"

#include <cstring>

#include "crypto_core/cipher/sha1_compress.h"
#include "platform/byte_order.h"
#include "platform/secure_memory.h"

namespace vesp::crypto {

using vesp::platform::LoadBe32;
using vesp::platform::StoreBe32;

namespace {

// n is 1, 5 or 30 at every call here, so neither shift reaches 32.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

void Sha1CompressWordsPortable(uint32_t state[5], const uint32_t words[16]) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = words[i];
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

// Expands word t in place in the 16-word ring. Indices (t+13)&15, (t+8)&15 and (t+2)&15 hold words
// t-3, t-8 and t-14, and w[t&15] still holds word t-16 until it is overwritten.
#define VESP_SHA1_W(t) \
  (w[(t)&15] = Rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// One round: the new a is the sum of rotl(a,5), the round function, e, the constant and the word.
// The other registers shift down, with b rotated by 30.
#define VESP_SHA1_ROUND(f, k, wt)                     \
  do {                                                \
    uint32_t tmp = Rotl(a, 5) + (f) + e + (k) + (wt); \
    e = d;                                            \
    d = c;                                            \
    c = Rotl(b, 30);                                  \
    b = a;                                            \
    a = tmp;                                          \
  } while (0)

  // Rounds 0 to 15 use the message words as given; from round 16 on, each word is expanded just
  // before it is used.
  for (int t = 0; t < 16; ++t) VESP_SHA1_ROUND((b & c) | (~b & d), 0x5A827999u, w[t]);
  for (int t = 16; t < 20; ++t) VESP_SHA1_ROUND((b & c) | (~b & d), 0x5A827999u, VESP_SHA1_W(t));
  for (int t = 20; t < 40; ++t) VESP_SHA1_ROUND(b ^ c ^ d, 0x6ED9EBA1u, VESP_SHA1_W(t));
  for (int t = 40; t < 60; ++t)
    VESP_SHA1_ROUND((b & c) | (b & d) | (c & d), 0x8F1BBCDCu, VESP_SHA1_W(t));
  for (int t = 60; t < 80; ++t) VESP_SHA1_ROUND(b ^ c ^ d, 0xCA62C1D6u, VESP_SHA1_W(t));
#undef VESP_SHA1_ROUND
#undef VESP_SHA1_W

  // Feed-forward: the round output is added to the incoming state.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  platform::SecureWipe(w, sizeof w);
}

void Sha1Transform(uint32_t state[5], const uint8_t block[kSha1BlockSize]) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = LoadBe32(block + 4 * i);
  Sha1CompressWords(state, w);
  platform::SecureWipe(w, sizeof w);
}

void Sha1Init(Sha1Context* context) {
  context->state[0] = 0x67452301u;
  context->state[1] = 0xEFCDAB89u;
  context->state[2] = 0x98BADCFEu;
  context->state[3] = 0x10325476u;
  context->state[4] = 0xC3D2E1F0u;
  context->count[0] = context->count[1] = 0;
  std::memset(context->buffer, 0, sizeof context->buffer);
}

void Sha1Update(Sha1Context* context, const uint8_t* data, size_t length) {
  if (length == 0) return;
  // The number of bytes already buffered is the byte count mod 64, read from the low bit-count
  // word before the new length is added.
  size_t used = (context->count[0] >> 3) & 63;
  // The bit count is kept as 64 bits in two words, so a carry out of count[0] reaches count[1].
  // For example, 0xFFFFFFF8 plus one byte gives count[0] = 0 and raises count[1] by 1.
  const uint64_t bits =
      (uint64_t{context->count[1]} << 32 | context->count[0]) + 8 * uint64_t{length};
  context->count[0] = static_cast<uint32_t>(bits);
  context->count[1] = static_cast<uint32_t>(bits >> 32);
  if (used != 0) {
    const size_t take = length < 64 - used ? length : 64 - used;
    std::memcpy(context->buffer + used, data, take);
    used += take;
    data += take;
    length -= take;
    // The new data did not fill the buffer, so they wait for the next call.
    if (used < 64) return;
    Sha1Transform(context->state, context->buffer);
  }
  // Whole blocks are compressed straight from the caller's data, and only a tail under 64 bytes is
  // buffered.
  for (; length >= 64; data += 64, length -= 64) Sha1Transform(context->state, data);
  if (length != 0) std::memcpy(context->buffer, data, length);
}

void Sha1Final(uint8_t digest[kSha1DigestSize], Sha1Context* context) {
  // The length is captured before padding, because padding goes through Sha1Update and raises the
  // count.
  uint8_t length[8];
  StoreBe32(length, context->count[1]);
  StoreBe32(length + 4, context->count[0]);
  static const uint8_t kPad[64] = {0x80};
  const size_t used = (context->count[0] >> 3) & 63;
  // Pads with 0x80 and zeros up to 56 mod 64. With 55 bytes used it adds 1 pad byte, and with 56
  // used it adds 64, so the eight length bytes always end a block.
  Sha1Update(context, kPad, used < 56 ? 56 - used : 120 - used);
  Sha1Update(context, length, 8);
  for (int i = 0; i < 5; ++i) StoreBe32(digest + 4 * i, context->state[i]);
  // Overwrite the context and run the compression once more over zeros so that its own
  // working values on the stack are overwritten too.
  platform::SecureWipe(context, sizeof *context);
  Sha1Transform(context->state, context->buffer);
  platform::SecureWipe(context, sizeof *context);
}

// The stack context is wiped by Sha1Final.
void Sha1(const uint8_t* data, size_t length, uint8_t digest[kSha1DigestSize]) {
  Sha1Context context;
  Sha1Init(&context);
  Sha1Update(&context, data, length);
  Sha1Final(digest, &context);
}

}  // namespace vesp::crypto
