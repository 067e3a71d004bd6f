// The key files' own cipher and hash: SHA-1 of the key-file password as a 20-byte Blowfish
// key (published halves), and the feedback mode the key files are written in. Every byte
// is fixed by key files written earlier, so nothing here may change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/secure_memory.h"

namespace vesp::keyfile {

constexpr size_t kDigestBytes = 20;  // SHA-1
constexpr size_t kCipherBlock = 8;   // Blowfish
constexpr size_t kCipherKeyMax = 56;

// A Blowfish key schedule with its feedback block. The mode: every full block P becomes
// C = E(P xor F) and F := F xor C; a final part of r < 8 bytes is XORed with the first r
// bytes of K = E(F), and F := F xor K. Decryption mirrors it (still E for the final part).
class TKeyFileCipher {
 public:
  TKeyFileCipher();
  TKeyFileCipher(const TKeyFileCipher&) = delete;
  TKeyFileCipher& operator=(const TKeyFileCipher&) = delete;

  // Keys with the first min(length, 56) bytes; without a vector the vector is E(FF x 8)
  // under the new key. False only when no memory for the schedule was left.
  bool Init(const uint8_t* key, size_t length, const uint8_t* vector = nullptr);
  // Keys with the SHA-1 of the password bytes (all of them, zero bytes included).
  bool InitKey(const uint8_t* password, size_t length);
  // Back to the state right after Init: every key-file field starts from here.
  void ResetFeedback();

  // Source and destination may be the same buffer. False (nothing written) before Init.
  bool EncryptBuffer(const uint8_t* source, uint8_t* destination, size_t length);
  bool DecryptBuffer(const uint8_t* source, uint8_t* destination, size_t length);

  // The error of a cipher used before Init, as the key-file dialog would name it.
  static std::string NotInitialisedText();

 private:
  void WipeState();

  platform::SecretBytes state_;  // key schedule, vector and feedback
  bool initialised_ = false;
};

// The digest text of a digest: format 16 is upper-case hexadecimal; 64 (and 0) the Base64
// form that leaves out the trailing zero digits of every group; any other format the raw
// bytes.
std::string DigestText(const uint8_t* digest, size_t length, int format = 64);

// SHA-1 of a byte string.
void HashBuffer(const uint8_t* data, size_t length, uint8_t digest[kDigestBytes]);

}  // namespace vesp::keyfile
