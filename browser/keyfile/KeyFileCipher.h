// The key files' cipher: Blowfish keyed with the SHA-1 of the key-file password (published
// halves), in the feedback mode the key files are written in. Every byte is fixed by key
// files written earlier, so nothing here may change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "browser/keyfile/KeyFileHash.h"
#include "platform/secure_memory.h"

namespace vesp::keyfile {

// Only cmCTS is built: no key file uses another mode.
enum class TCipherMode { cmCTS = 0, cmCBC = 1, cmCFB = 2, cmOFB = 3, cmECB = 4 };

// A cipher used before it was keyed (errorCode 3), or in a mode that is not built (4).
class ECipherException : public std::runtime_error {
 public:
  ECipherException(int code, const std::string& text) : std::runtime_error(text), errorCode(code) {}
  int errorCode;
};

// A block cipher with its feedback. cmCTS: every full block P becomes C = E(P xor F) and
// F := F xor C; a final part of r < 8 bytes is XORed with the first r bytes of K = E(F),
// and F := F xor K. Decryption mirrors it (still E for the final part).
class TCipher {
 public:
  virtual ~TCipher() = default;
  TCipher(const TCipher&) = delete;
  TCipher& operator=(const TCipher&) = delete;

  // Keys with the first min(length, keySize) bytes; without a vector the vector is
  // E(FF ... FF) under the new key. False only when no memory for the state was left.
  bool Init(const uint8_t* key, size_t length, const uint8_t* vector = nullptr);
  // Keys with the digest of the password bytes (all of them, zero bytes included).
  bool InitKey(const uint8_t* password, size_t length, const uint8_t* vector = nullptr);
  // Back to the state right after keying: every key-file field starts from here.
  void ResetFeedback();

  // Source and destination may be the same buffer. Throw ECipherException before keying.
  void EncryptBuffer(const uint8_t* source, uint8_t* destination, size_t length);
  void DecryptBuffer(const uint8_t* source, uint8_t* destination, size_t length);

  TCipherMode mode = TCipherMode::cmCTS;
  virtual const char* ClassName() const = 0;

 protected:
  TCipher(size_t blockSize, size_t keySize, size_t userSize);
  uint8_t* userData() { return state_.data() + 3 * blockSize_; }
  // In place, on one block of blockSize bytes, under the key schedule in userData.
  virtual void EncryptBlock(uint8_t* block) = 0;
  virtual void DecryptBlock(uint8_t* block) = 0;
  virtual void SetUpKey(const uint8_t* key, size_t length) = 0;

 private:
  void WipeState();
  void CheckUsable() const;
  void FinalPart(const uint8_t* source, uint8_t* destination, size_t length);
  uint8_t* vector() { return state_.data(); }
  uint8_t* feedback() { return state_.data() + blockSize_; }
  uint8_t* buffer() { return state_.data() + 2 * blockSize_; }

  const size_t blockSize_, keySize_;
  platform::SecretBytes state_;        // vector, feedback, buffer, then the key schedule
  std::unique_ptr<THash> hashObject_;  // made on first use
  bool initialised_ = false;
};

class TCipher_Blowfish final : public TCipher {
 public:
  static constexpr size_t kBlockSize = 8;
  static constexpr size_t kKeySize = 56;
  TCipher_Blowfish();
  const char* ClassName() const override { return "TCipher_Blowfish"; }

 protected:
  void EncryptBlock(uint8_t* block) override;
  void DecryptBlock(uint8_t* block) override;
  void SetUpKey(const uint8_t* key, size_t length) override;
};

}  // namespace vesp::keyfile
