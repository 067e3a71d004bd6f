#include "browser/keyfile/KeyFileCipher.h"

#include <cstring>

#include "crypto_core/cipher/blowfish.h"
#include "crypto_core/cipher/sha1.h"

namespace vesp::keyfile {
namespace {

struct CipherState {
  crypto::BlowfishSchedule schedule;
  uint8_t vector[kCipherBlock];
  uint8_t feedback[kCipherBlock];
};
static_assert(crypto::kBlowfishBlockSize == kCipherBlock);
static_assert(crypto::kBlowfishMaxKeySize == kCipherKeyMax);

CipherState& StateOf(platform::SecretBytes& bytes) {
  return *reinterpret_cast<CipherState*>(bytes.data());
}

enum class Direction { kEncrypt, kDecrypt };

// The feedback mode of key files: whole blocks chained through the feedback, and a last
// part block, in both directions, XORed with the encrypted feedback.
void CipherBuffer(CipherState& s, const uint8_t* source, uint8_t* destination, size_t length,
                  Direction direction) {
  uint8_t block[kCipherBlock];
  platform::ScopedWipe wipeBlock(block, sizeof block);
  size_t done = 0;
  for (; done + kCipherBlock <= length; done += kCipherBlock) {
    if (direction == Direction::kEncrypt) {
      for (size_t i = 0; i < kCipherBlock; ++i) block[i] = source[done + i] ^ s.feedback[i];
      crypto::BlowfishEncryptBlockBe(block, &s.schedule);
      for (size_t i = 0; i < kCipherBlock; ++i) s.feedback[i] ^= block[i];
      std::memcpy(destination + done, block, kCipherBlock);
      continue;
    }
    std::memcpy(block, source + done, kCipherBlock);
    for (size_t i = 0; i < kCipherBlock; ++i) s.feedback[i] ^= block[i];  // F xor C
    crypto::BlowfishDecryptBlockBe(block, &s.schedule);
    // P = D(C) xor F_old, and F_old = F_new xor C.
    for (size_t i = 0; i < kCipherBlock; ++i) {
      destination[done + i] = block[i] ^ s.feedback[i] ^ source[done + i];
    }
  }
  if (done < length) {
    std::memcpy(block, s.feedback, kCipherBlock);
    crypto::BlowfishEncryptBlockBe(block, &s.schedule);
    for (size_t i = 0; done + i < length; ++i) destination[done + i] = source[done + i] ^ block[i];
    for (size_t i = 0; i < kCipherBlock; ++i) s.feedback[i] ^= block[i];
  }
}

}  // namespace

TKeyFileCipher::TKeyFileCipher() : state_(sizeof(CipherState)) {}

std::string TKeyFileCipher::NotInitialisedText() {
  return "TCipher_Blowfish is not initialized call Init() or InitKey() before.";
}

void TKeyFileCipher::WipeState() {
  if (!state_.valid()) return;
  state_.Wipe();
  CipherState& s = StateOf(state_);
  std::memset(s.vector, 0xFF, sizeof s.vector);
  std::memset(s.feedback, 0xFF, sizeof s.feedback);
}

bool TKeyFileCipher::Init(const uint8_t* key, size_t length, const uint8_t* vector) {
  initialised_ = false;
  if (!state_.valid()) return false;
  WipeState();
  CipherState& s = StateOf(state_);
  if (length > kCipherKeyMax) length = kCipherKeyMax;
  crypto::BlowfishSetKeyBytes(&s.schedule, key, length);
  if (vector != nullptr) {
    std::memcpy(s.vector, vector, kCipherBlock);
  } else {
    crypto::BlowfishEncryptBlockBe(s.vector, &s.schedule);  // E(FF FF FF FF FF FF FF FF)
  }
  std::memcpy(s.feedback, s.vector, kCipherBlock);
  initialised_ = true;
  return true;
}

bool TKeyFileCipher::InitKey(const uint8_t* password, size_t length) {
  uint8_t digest[kDigestBytes];
  platform::ScopedWipe wipeDigest(digest, sizeof digest);
  HashBuffer(password, length, digest);
  // The digest would then be encrypted in place and the feedback reset, which leaves the
  // cipher as Init set it; wiping the digest has the same outcome.
  return Init(digest, sizeof digest);
}

void TKeyFileCipher::ResetFeedback() {
  if (!state_.valid()) return;
  CipherState& s = StateOf(state_);
  std::memcpy(s.feedback, s.vector, kCipherBlock);
}

bool TKeyFileCipher::EncryptBuffer(const uint8_t* source, uint8_t* destination, size_t length) {
  if (!initialised_) return false;
  CipherBuffer(StateOf(state_), source, destination, length, Direction::kEncrypt);
  return true;
}

bool TKeyFileCipher::DecryptBuffer(const uint8_t* source, uint8_t* destination, size_t length) {
  if (!initialised_) return false;
  CipherBuffer(StateOf(state_), source, destination, length, Direction::kDecrypt);
  return true;
}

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
      if ((group & ((uint32_t{1} << (shift + 6)) - 1)) == 0) break;
      text += kDigits[(group >> shift) & 63];
    }
  }
  if (length % 3 == 1) text += "==";
  if (length % 3 == 2) text += "=";
  return text;
}

void HashBuffer(const uint8_t* data, size_t length, uint8_t digest[kDigestBytes]) {
  crypto::Sha1(data, length, digest);
}

}  // namespace vesp::keyfile
