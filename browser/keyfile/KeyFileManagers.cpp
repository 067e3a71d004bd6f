/*
 * Backs the dialog's two components. THashManager hashes into a 20-byte secret buffer made at
 * construction. TCipherManager forwards keying and buffer calls to a Blowfish cipher that Cipher()
 * makes on the first call, carrying the mode set before that.
 */
#include "browser/keyfile/KeyFileManagers.h"

#include <cstring>

namespace vesp::keyfile {

THashManager::THashManager() : digest_(THash_SHA1::kDigestSize) {}

void THashManager::HashBuffer(const uint8_t* data, size_t length) {
  // Without a valid digest buffer, hashing does nothing and DigestText returns an empty string.
  if (!digest_.valid()) return;
  THash_SHA1 hash;
  hash.Reset();
  hash.Update(data, length);
  hash.Finish();
  // The local hash wipes its own copy of the digest when it goes out of scope at the end of this
  // call.
  std::memcpy(digest_.data(), hash.DigestBytes(), hash.DigestSize());
}

void THashManager::HashString(std::string_view text) {
  HashBuffer(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string THashManager::DigestText(int format) const {
  if (!digest_.valid()) return std::string();
  return keyfile::DigestText(digest_.data(), digest_.size(), format);
}

void TCipherManager::SetMode(TCipherMode mode) {
  mode_ = mode;
  // A mode set before the cipher exists is applied by Cipher() when it makes the cipher.
  if (cipher_) cipher_->mode = mode;
}

TCipher& TCipherManager::Cipher() {
  if (!cipher_) {
    cipher_ = std::make_unique<TCipher_Blowfish>();
    cipher_->mode = mode_;
  }
  return *cipher_;
}

bool TCipherManager::InitKey(const uint8_t* text, size_t length, const uint8_t* vector) {
  return Cipher().InitKey(text, length, vector);
}

void TCipherManager::EncryptBuffer(const uint8_t* source, uint8_t* destination, size_t length) {
  // Encrypting before InitKey still makes the cipher, which then throws ECipherException with
  // errorCode 3.
  Cipher().EncryptBuffer(source, destination, length);
}

void TCipherManager::DecryptBuffer(const uint8_t* source, uint8_t* destination, size_t length) {
  Cipher().DecryptBuffer(source, destination, length);
}

}  // namespace vesp::keyfile
