// Key files ("*.twk"): 256 random key bytes whose first 100 stand in for a typed container
// password. A plain key file is the 256 bytes; an encrypted one (284 bytes) holds them
// encrypted under a key-file password, with a validity period and the password's SHA-1.
// Note: the stored SHA-1 is the cipher key itself, so encryption does not protect the key
// against anyone who has the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "browser/keyfile/KeyFileManagers.h"
#include "platform/secure_memory.h"

namespace vesp::keyfile {

constexpr size_t kKeyBytes = 256;
constexpr size_t kKeyTextBytes = 100;
constexpr size_t kPlainKeyFileBytes = kKeyBytes;
constexpr size_t kEncryptedKeyFileBytes = 284;
// A key text acts as a password only up to its first zero byte; fewer bytes than this
// before it make a weak key.
constexpr size_t kWeakEffectiveKeyBytes = 16;

#pragma pack(push, 1)
struct EncryptedKeyFileRecord {
  uint8_t key[kKeyBytes];              // encrypted
  uint8_t validFrom[4];                // DOS date-time, little-endian, encrypted
  uint8_t validUntil[4];               // likewise
  uint8_t passwordHash[kDigestBytes];  // SHA-1 of the key-file password, in the clear
};
#pragma pack(pop)
static_assert(sizeof(EncryptedKeyFileRecord) == kEncryptedKeyFileBytes);

enum class KeyFileKind { WrongSize, Plain, Encrypted };
// The kind is told by the size alone.
KeyFileKind KindOfSize(uint64_t size);

// DOS date-time: bits 31-25 year - 1980, 24-21 month, 20-16 day, 15-11 hour, 10-5 minute,
// 4-0 seconds / 2.
uint32_t DosDateTimeOf(const std::tm& local);
uint32_t DosDateTimeNow();  // local time
std::tm TmOfDosDateTime(uint32_t value);

enum class Validity { Unlimited, Valid, NotYetValid, Expired };
// Equal ends: no period. Otherwise valid strictly between them; compared unsigned, so
// dates past 2044 (the top bit set) stay in order.
Validity ValidityAt(uint32_t validFrom, uint32_t validUntil, uint32_t now);

enum class ReadStatus { Ok, WrongFormat, CannotLoad };
// A key file's bytes, read whole; the size is checked before anything is read.
struct KeyFileBytes {
  ReadStatus status = ReadStatus::CannotLoad;
  KeyFileKind kind = KeyFileKind::WrongSize;
  platform::SecretBytes bytes;  // kPlainKeyFileBytes or kEncryptedKeyFileBytes
};
KeyFileBytes ReadKeyFile(const std::string& path);

enum class DecodeStatus { Ok, WrongPassword, NoMemory, CipherFailed };
struct DecodedKey {
  DecodeStatus status = DecodeStatus::NoMemory;
  Validity validity = Validity::Unlimited;
  uint32_t validFrom = 0, validUntil = 0;
  platform::SecretBytes key;  // the 256 key bytes (plain), valid when status is Ok
  std::string checksum;       // digest text of the SHA-1 of the key text

  // Bytes of the key text before its first zero byte: what an engine takes as password.
  size_t EffectiveBytes() const;
};
// Plain: the bytes as they are, no period. Encrypted: the password's SHA-1 is compared
// with the stored one before anything is decrypted. `now` is a DOS date-time. The hash and
// the cipher are the dialog's components; without them, components of the call's own.
DecodedKey DecodeKeyFile(KeyFileKind kind, const uint8_t* bytes, size_t length,
                         const uint8_t* password, size_t passwordLength, uint32_t now,
                         THashManager& keyHash, TCipherManager& keyCipher);
DecodedKey DecodeKeyFile(KeyFileKind kind, const uint8_t* bytes, size_t length,
                         const uint8_t* password, size_t passwordLength, uint32_t now);

// The digest text shown as the key's checksum: the SHA-1 of the first 100 key bytes.
std::string KeyChecksum(const uint8_t key[kKeyBytes], THashManager& keyHash);

// An encrypted key file (for readers' tests and the fuzz target's round trip; the program
// itself writes no key files). False when no memory for the cipher was left.
bool BuildEncryptedKeyFile(const uint8_t key[kKeyBytes], uint32_t validFrom, uint32_t validUntil,
                           const uint8_t* password, size_t passwordLength,
                           EncryptedKeyFileRecord* out);

}  // namespace vesp::keyfile
