// The two components the key-file dialog holds: keyHash (SHA-1 into a digest buffer of
// its own) and keyCipher (Blowfish, made on first use, in the key files' mode).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "browser/keyfile/KeyFileCipher.h"
#include "browser/keyfile/KeyFileHash.h"
#include "platform/secure_memory.h"

namespace vesp::keyfile {

class THashManager {
 public:
  THashManager();
  void HashBuffer(const uint8_t* data, size_t length);
  void HashString(std::string_view text);
  std::string DigestText(int format = 64) const;
  const uint8_t* DigestBytes() const { return digest_.data(); }
  size_t DigestSize() const { return THash_SHA1::kDigestSize; }
  bool valid() const { return digest_.valid(); }

 private:
  platform::SecretBytes digest_;
};

class TCipherManager {
 public:
  TCipherMode Mode() const { return mode_; }
  void SetMode(TCipherMode mode);
  // False only when no memory for the cipher's state was left.
  bool InitKey(const uint8_t* text, size_t length, const uint8_t* vector = nullptr);
  void EncryptBuffer(const uint8_t* source, uint8_t* destination, size_t length);
  void DecryptBuffer(const uint8_t* source, uint8_t* destination, size_t length);
  TCipher& Cipher();

 private:
  TCipherMode mode_ = TCipherMode::cmCTS;
  std::unique_ptr<TCipher> cipher_;
};

}  // namespace vesp::keyfile
