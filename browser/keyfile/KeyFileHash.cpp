/*
 * Wraps the SHA-1 routines of crypto_core behind THash and turns digests into text. A THash_SHA1
 * holds its context and its 20-byte digest inline: the constructor and Reset start a fresh
 * context, Update feeds bytes, Finish writes the digest, and the destructor wipes both.
 */
#include "browser/keyfile/KeyFileHash.h"

#include "platform/secure_memory.h"

namespace vesp::keyfile {

THash_SHA1::THash_SHA1() { crypto::Sha1Init(&context_); }

THash_SHA1::~THash_SHA1() {
  platform::SecureWipe(digest_, sizeof digest_);
  platform::SecureWipe(&context_, sizeof context_);
}

void THash_SHA1::Reset() { crypto::Sha1Init(&context_); }

void THash_SHA1::Update(const uint8_t* data, size_t length) {
  // A zero length never reaches Sha1Update, so the empty message needs no valid data pointer.
  if (length != 0) crypto::Sha1Update(&context_, data, length);
}

void THash_SHA1::Finish() { crypto::Sha1Final(digest_, &context_); }

std::string DigestText(const uint8_t* digest, size_t length, int format) {
  if (format == 16) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
      text += kHex[digest[i] >> 4];
      text += kHex[digest[i] & 15];
    }
    return text;
  }
  if (format != 64 && format != 0)
    return std::string(reinterpret_cast<const char*>(digest), length);
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < length; i += 3) {
    uint32_t group = uint32_t{digest[i]} << 16;
    if (i + 1 < length) group |= uint32_t{digest[i + 1]} << 8;
    if (i + 2 < length) group |= digest[i + 2];
    // Digits from the most significant; stop once the bits left are all zero.
    for (int shift = 18; shift >= 0; shift -= 6) {
      // The mask keeps this digit and every lower bit of the group. For 41 00 00 the group is
      // 0x410000: Q at shift 18, Q at 12, and then the low twelve bits are zero, which leaves QQ.
      if ((group & ((uint32_t{1} << (shift + 6)) - 1)) == 0) break;
      text += kDigits[(group >> shift) & 63];
    }
  }
  // Padding follows the total length only, not the digits left out.
  if (length % 3 == 1) text += "==";
  if (length % 3 == 2) text += "=";
  return text;
}

}  // namespace vesp::keyfile
