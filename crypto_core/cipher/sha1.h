// SHA-1 (FIPS 180-4). The random pool also uses the bare compression function.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesp::crypto {

constexpr size_t kSha1DigestSize = 20;
constexpr size_t kSha1BlockSize = 64;

struct Sha1Context {
  uint32_t state[5];
  uint32_t count[2];  // message length in bits, low word first
  uint8_t buffer[kSha1BlockSize];
};

void Sha1Init(Sha1Context* context);
void Sha1Update(Sha1Context* context, const uint8_t* data, size_t length);
// Writes the digest and wipes the context, including the compression's working values.
void Sha1Final(uint8_t digest[kSha1DigestSize], Sha1Context* context);
// One compression: the block is sixteen big-endian words; the result is added into state.
void Sha1Transform(uint32_t state[5], const uint8_t block[kSha1BlockSize]);

// Convenience: the digest of one message.
void Sha1(const uint8_t* data, size_t length, uint8_t digest[kSha1DigestSize]);

}  // namespace vesp::crypto
