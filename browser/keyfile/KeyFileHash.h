// The key files' hash: SHA-1 behind the interface every hash of the key-file code offers,
// and the printable digest text the key-file dialog shows as a checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto_core/cipher/sha1.h"

namespace vesp::keyfile {

constexpr size_t kDigestBytes = 20;  // SHA-1

// A hash: Reset, one or more Update, Finish, then the digest at DigestBytes. A hash object
// zeroes its digest when it goes.
class THash {
 public:
  virtual ~THash() = default;
  THash(const THash&) = delete;
  THash& operator=(const THash&) = delete;

  virtual void Reset() = 0;
  virtual void Update(const uint8_t* data, size_t length) = 0;
  virtual void Finish() = 0;
  virtual uint8_t* DigestBytes() = 0;
  const uint8_t* DigestBytes() const { return const_cast<THash*>(this)->DigestBytes(); }
  virtual size_t DigestSize() const = 0;

 protected:
  THash() = default;
};

class THash_SHA1 final : public THash {
 public:
  static constexpr size_t kDigestSize = kDigestBytes;
  THash_SHA1();
  ~THash_SHA1() override;

  void Reset() override;
  void Update(const uint8_t* data, size_t length) override;
  void Finish() override;
  uint8_t* DigestBytes() override { return digest_; }
  size_t DigestSize() const override { return kDigestSize; }

 private:
  crypto::Sha1Context context_{};
  uint8_t digest_[kDigestSize] = {};
};
static_assert(THash_SHA1::kDigestSize == crypto::kSha1DigestSize);

// The digest text of a digest: format 16 is upper-case hexadecimal; 64 (and 0) the Base64
// form that leaves out the trailing zero digits of every group; any other format the raw
// bytes.
std::string DigestText(const uint8_t* digest, size_t length, int format = 64);

// The digest of bytes (or of a text's bytes) under the hash class H, as digest text in the
// default format; the digest's bytes also go to `digest` when one is given.
template <class H>
std::string HashBuffer(const uint8_t* data, size_t length, uint8_t* digest = nullptr) {
  H hash;
  hash.Reset();
  hash.Update(data, length);
  hash.Finish();
  if (digest != nullptr) {
    for (size_t i = 0; i < hash.DigestSize(); ++i) digest[i] = hash.DigestBytes()[i];
  }
  return DigestText(hash.DigestBytes(), hash.DigestSize());
}

template <class H>
std::string HashString(std::string_view text, uint8_t* digest = nullptr) {
  return HashBuffer<H>(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
}

}  // namespace vesp::keyfile
