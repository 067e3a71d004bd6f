/*
 * Implements the key files' cipher. TCipher owns one state sized for three blocks (vector,
 * feedback, scratch) plus a subclass area, and runs a feedback mode over any length.
 * TCipher_Blowfish supplies the block functions and the key schedule kept in that area. Init or
 * InitKey must come before EncryptBuffer or DecryptBuffer, which otherwise throw.
 */
#include "browser/keyfile/KeyFileCipher.h"

#include <algorithm>
#include <cstring>

#include "crypto_core/cipher/blowfish.h"

namespace vesp::keyfile {

// The class's constants must equal the block code's, or the state would be sized wrongly.
static_assert(crypto::kBlowfishBlockSize == TCipher_Blowfish::kBlockSize);
static_assert(crypto::kBlowfishMaxKeySize == TCipher_Blowfish::kKeySize);

TCipher::TCipher(size_t blockSize, size_t keySize, size_t userSize)
    : blockSize_(blockSize), keySize_(keySize), state_(3 * blockSize + userSize) {}

void TCipher::WipeState() {
  state_.Wipe();
  std::memset(vector(), 0xFF, blockSize_);
  std::memset(feedback(), 0xFF, blockSize_);
}

bool TCipher::Init(const uint8_t* key, size_t length, const uint8_t* vec) {
  initialised_ = false;
  // A state that could not be allocated leaves the cipher uninitialised, so any later use throws.
  if (!state_.valid()) return false;
  WipeState();
  // Longer keys are cut to keySize_.
  SetUpKey(key, std::min(length, keySize_));
  if (vec != nullptr) {
    std::memcpy(vector(), vec, blockSize_);
  } else {
    EncryptBlock(vector());  // E(FF FF FF FF FF FF FF FF)
  }
  // Feedback starts equal to the vector; ResetFeedback restores this.
  std::memcpy(feedback(), vector(), blockSize_);
  initialised_ = true;
  return true;
}

bool TCipher::InitKey(const uint8_t* password, size_t length, const uint8_t* vec) {
  if (!hashObject_) hashObject_ = std::make_unique<THash_SHA1>();
  THash& hash = *hashObject_;
  hash.Reset();
  hash.Update(password, length);
  hash.Finish();
  // The key is the first min(DigestSize, keySize_) bytes of the password's SHA-1.
  if (!Init(hash.DigestBytes(), std::min(hash.DigestSize(), keySize_), vec)) {
    platform::SecureWipe(hash.DigestBytes(), hash.DigestSize());
    return false;
  }
  // The key must not stay readable in the hash object.
  EncryptBuffer(hash.DigestBytes(), hash.DigestBytes(), hash.DigestSize());
  // Encrypting the digest moved the feedback on; resetting it gives the caller's first data the
  // freshly keyed state.
  ResetFeedback();
  return true;
}

void TCipher::ResetFeedback() {
  if (state_.valid()) std::memcpy(feedback(), vector(), blockSize_);
}

void TCipher::CheckUsable() const {
  if (!initialised_) {
    throw ECipherException(
        3, std::string(ClassName()) + " is not initialized call Init() or InitKey() before.");
  }
  // Only cmCTS is carried out: any other mode throws code 4, and an uninitialised cipher throws
  // code 3.
  if (mode != TCipherMode::cmCTS) {
    throw ECipherException(4, std::string(ClassName()) + ": this cipher mode is not available.");
  }
}

// A last part shorter than a block, in both directions: XORed with E(F), F := F xor E(F).
void TCipher::FinalPart(const uint8_t* source, uint8_t* destination, size_t length) {
  uint8_t* f = feedback();
  uint8_t* b = buffer();
  // With nothing left over, the scratch block is only wiped.
  if (length != 0) {
    std::memcpy(b, f, blockSize_);
    EncryptBlock(b);
    for (size_t i = 0; i < length; ++i) destination[i] = source[i] ^ b[i];
    for (size_t i = 0; i < blockSize_; ++i) f[i] ^= b[i];
  }
  platform::SecureWipe(b, blockSize_);
}

void TCipher::EncryptBuffer(const uint8_t* source, uint8_t* destination, size_t length) {
  CheckUsable();
  uint8_t* f = feedback();
  uint8_t* b = buffer();
  size_t done = 0;
  // E.g. 10 bytes with an 8-byte block: one whole block here, then FinalPart for the last 2.
  for (; done + blockSize_ <= length; done += blockSize_) {
    for (size_t i = 0; i < blockSize_; ++i) b[i] = source[done + i] ^ f[i];
    EncryptBlock(b);
    for (size_t i = 0; i < blockSize_; ++i) f[i] ^= b[i];
    std::memcpy(destination + done, b, blockSize_);
  }
  FinalPart(source + done, destination + done, length - done);
}

void TCipher::DecryptBuffer(const uint8_t* source, uint8_t* destination, size_t length) {
  CheckUsable();
  uint8_t* f = feedback();
  uint8_t* b = buffer();
  size_t done = 0;
  for (; done + blockSize_ <= length; done += blockSize_) {
    std::memcpy(b, source + done, blockSize_);
    // Decryption updates the feedback with the ciphertext just as encryption did, so both sides
    // stay in step.
    for (size_t i = 0; i < blockSize_; ++i) f[i] ^= b[i];  // F xor C
    DecryptBlock(b);
    // P = D(C) xor F_old, and F_old = F_new xor C.
    for (size_t i = 0; i < blockSize_; ++i) {
      destination[done + i] = b[i] ^ f[i] ^ source[done + i];
    }
  }
  FinalPart(source + done, destination + done, length - done);
}

TCipher_Blowfish::TCipher_Blowfish()
    : TCipher(kBlockSize, kKeySize, sizeof(crypto::BlowfishSchedule)) {}

void TCipher_Blowfish::EncryptBlock(uint8_t* block) {
  crypto::BlowfishEncryptBlockBe(block, reinterpret_cast<crypto::BlowfishSchedule*>(userData()));
}

void TCipher_Blowfish::DecryptBlock(uint8_t* block) {
  crypto::BlowfishDecryptBlockBe(block, reinterpret_cast<crypto::BlowfishSchedule*>(userData()));
}

void TCipher_Blowfish::SetUpKey(const uint8_t* key, size_t length) {
  crypto::BlowfishSetKeyBytes(reinterpret_cast<crypto::BlowfishSchedule*>(userData()), key, length);
}

}  // namespace vesp::keyfile
