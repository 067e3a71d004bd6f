// HMAC (RFC 2104) with SHA-1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto_core/cipher/sha1.h"

namespace vesp::crypto {

void HmacSha1(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t dataLength,
              uint8_t out[kSha1DigestSize]);

// The SHA-1 states after the inner and the outer pad of one key. Computing them once lets
// many HMACs under the same key (PBKDF2 runs thousands) skip two compressions each.
// Holds key-derived secrets: it is wiped by its destructor and cannot be copied.
class HmacSha1Key {
 public:
  HmacSha1Key(const uint8_t* key, size_t keyLength);
  ~HmacSha1Key();
  HmacSha1Key(const HmacSha1Key&) = delete;
  HmacSha1Key& operator=(const HmacSha1Key&) = delete;

  void Mac(const uint8_t* data, size_t dataLength, uint8_t out[kSha1DigestSize]) const;
  // HMAC of the concatenation of two parts.
  void Mac(const uint8_t* first, size_t firstLength, const uint8_t* second, size_t secondLength,
           uint8_t out[kSha1DigestSize]) const;
  // HMAC of exactly one 20-byte message (a previous HMAC result), as PBKDF2 iterates it.
  void MacDigest(const uint8_t in[kSha1DigestSize], uint8_t out[kSha1DigestSize]) const;

  // The two pad states, for code that iterates on words (PBKDF2).
  const uint32_t* InnerState() const { return inner_; }
  const uint32_t* OuterState() const { return outer_; }

 private:
  uint32_t inner_[5];
  uint32_t outer_[5];
};

}  // namespace vesp::crypto
