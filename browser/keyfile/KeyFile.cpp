/*
 * Reads key files and decodes them. ReadKeyFile checks that the path is a regular file of one of
 * the two sizes and reads it into secret memory. DecodeKeyFile turns those bytes into the 256 key
 * bytes, a validity period and a checksum. An encrypted record is opened only after the password's
 * digest matches the stored one, and its three fields are each decrypted from a freshly keyed
 * cipher, the same steps BuildEncryptedKeyFile takes to write one.
 */
#include "browser/keyfile/KeyFile.h"

#include "platform/byte_order.h"
#include "platform/whole_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesp::keyfile {
namespace {

using platform::LoadLe32;
using platform::StoreLe32;

}  // namespace

KeyFileKind KindOfSize(uint64_t size) {
  if (size == kPlainKeyFileBytes) return KeyFileKind::Plain;
  if (size == kEncryptedKeyFileBytes) return KeyFileKind::Encrypted;
  return KeyFileKind::WrongSize;
}

uint32_t DosDateTimeOf(const std::tm& t) {
  // Years before 1980 give 0, and odd seconds are halved away. E.g. 2024-03-05 10:20:31 packs year
  // 44, month 3, day 5, hour 10, minute 20 and 15 two-second steps.
  const int year = t.tm_year + 1900 - 1980;
  if (year < 0) return 0;
  return static_cast<uint32_t>(year & 0x7F) << 25 | static_cast<uint32_t>(t.tm_mon + 1) << 21 |
         static_cast<uint32_t>(t.tm_mday) << 16 | static_cast<uint32_t>(t.tm_hour) << 11 |
         static_cast<uint32_t>(t.tm_min) << 5 | static_cast<uint32_t>(t.tm_sec / 2);
}

uint32_t DosDateTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return DosDateTimeOf(local);
}

std::tm TmOfDosDateTime(uint32_t value) {
  std::tm t{};
  // tm_year counts from 1900 and the DOS year from 1980, hence the 80; the seconds come back
  // doubled, so 31 read in returns as 30.
  t.tm_year = static_cast<int>(value >> 25) + 80;
  t.tm_mon = static_cast<int>((value >> 21) & 15) - 1;
  t.tm_mday = static_cast<int>((value >> 16) & 31);
  t.tm_hour = static_cast<int>((value >> 11) & 31);
  t.tm_min = static_cast<int>((value >> 5) & 63);
  t.tm_sec = static_cast<int>(value & 31) * 2;
  return t;
}

Validity ValidityAt(uint32_t validFrom, uint32_t validUntil, uint32_t now) {
  if (validFrom == validUntil) return Validity::Unlimited;
  // Both ends are exclusive: now equal to validFrom is NotYetValid, and now equal to validUntil is
  // Expired.
  if (validFrom < now && now < validUntil) return Validity::Valid;
  return now >= validUntil ? Validity::Expired : Validity::NotYetValid;
}

KeyFileBytes ReadKeyFile(const std::string& path) {
  KeyFileBytes result;
  // Without blocking, so that a FIFO put in the way cannot hang the dialog.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return result;
  struct stat st {};
  // Only a regular file is read; a directory or a device gives CannotLoad.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return result;
  }
  // The size is judged before any read, so a file of the wrong size is never read into memory.
  result.kind = KindOfSize(static_cast<uint64_t>(st.st_size));
  if (result.kind == KeyFileKind::WrongSize) {
    ::close(fd);
    result.status = ReadStatus::WrongFormat;
    return result;
  }
  const size_t length =
      result.kind == KeyFileKind::Plain ? kPlainKeyFileBytes : kEncryptedKeyFileBytes;
  result.bytes = platform::SecretBytes(length);
  const bool read = result.bytes.valid() && platform::ReadFully(fd, result.bytes.data(), length);
  ::close(fd);
  // On a short or failed read the bytes are dropped and the status stays CannotLoad, though kind
  // is already set.
  if (!read) {
    result.bytes.Reset();
    return result;
  }
  result.status = ReadStatus::Ok;
  return result;
}

size_t DecodedKey::EffectiveBytes() const {
  if (!key.valid()) return 0;
  // E.g. a key text whose first zero is at byte 12 gives 12, below kWeakEffectiveKeyBytes; no zero
  // in the 100 bytes gives 100.
  const void* zero = std::memchr(key.data(), 0, kKeyTextBytes);
  return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - key.data()) : kKeyTextBytes;
}

std::string KeyChecksum(const uint8_t key[kKeyBytes], THashManager& keyHash) {
  // Only the key text is hashed, not the remaining 156 bytes.
  keyHash.HashBuffer(key, kKeyTextBytes);
  return keyHash.DigestText(64);
}

namespace {

// Every field is encrypted from the state right after keying. A cipher left without a
// key (no memory for its state) throws at the field's first use.
template <class Step>
void EachFieldFromTheKeyedState(TCipherManager& keyCipher, const uint8_t* password,
                                size_t passwordLength, Step step) {
  // Re-keying before each field and resetting the feedback after it makes every field start from
  // the same state, so Build and Decode must both take the fields in this same way.
  for (int field = 0; field < 3; ++field) {
    keyCipher.InitKey(password, passwordLength);
    step(field);
    keyCipher.Cipher().ResetFeedback();
  }
}

}  // namespace

DecodedKey DecodeKeyFile(KeyFileKind kind, const uint8_t* bytes, size_t length,
                         const uint8_t* password, size_t passwordLength, uint32_t now,
                         THashManager& keyHash, TCipherManager& keyCipher) {
  DecodedKey result;
  const size_t expected = kind == KeyFileKind::Plain       ? kPlainKeyFileBytes
                          : kind == KeyFileKind::Encrypted ? kEncryptedKeyFileBytes
                                                           : 0;
  // A wrong kind, a length other than the kind's size or an unusable hash leaves the default
  // status NoMemory and no key.
  if (expected == 0 || length != expected || !keyHash.valid()) return result;
  result.key = platform::SecretBytes(kKeyBytes);
  if (!result.key.valid()) return result;
  if (kind == KeyFileKind::Plain) {
    std::memcpy(result.key.data(), bytes, kKeyBytes);
    result.validity = Validity::Unlimited;
    result.checksum = KeyChecksum(result.key.data(), keyHash);
    result.status = DecodeStatus::Ok;
    return result;
  }
  const auto* record = reinterpret_cast<const EncryptedKeyFileRecord*>(bytes);
  keyHash.HashBuffer(password, passwordLength);
  // The digest is compared before any decryption, so a wrong password decrypts nothing.
  if (std::memcmp(keyHash.DigestBytes(), record->passwordHash, kDigestBytes) != 0) {
    result.key.Reset();
    result.status = DecodeStatus::WrongPassword;
    return result;
  }
  uint8_t from[4], until[4];
  try {
    EachFieldFromTheKeyedState(keyCipher, password, passwordLength, [&](int field) {
      if (field == 0) keyCipher.DecryptBuffer(record->key, result.key.data(), kKeyBytes);
      if (field == 1) keyCipher.DecryptBuffer(record->validFrom, from, sizeof from);
      if (field == 2) keyCipher.DecryptBuffer(record->validUntil, until, sizeof until);
    });
  } catch (const ECipherException&) {
    // A cipher that cannot be keyed reads no key file; the dialog says it cannot load it.
    result.key.Reset();
    result.status = DecodeStatus::CipherFailed;
    return result;
  }
  // The dates are stored little-endian, so LoadLe32 reads them the same on any host.
  result.validFrom = LoadLe32(from);
  result.validUntil = LoadLe32(until);
  result.validity = ValidityAt(result.validFrom, result.validUntil, now);
  result.checksum = KeyChecksum(result.key.data(), keyHash);  // the password's digest goes
  result.status = DecodeStatus::Ok;
  return result;
}

DecodedKey DecodeKeyFile(KeyFileKind kind, const uint8_t* bytes, size_t length,
                         const uint8_t* password, size_t passwordLength, uint32_t now) {
  THashManager keyHash;
  TCipherManager keyCipher;
  return DecodeKeyFile(kind, bytes, length, password, passwordLength, now, keyHash, keyCipher);
}

bool BuildEncryptedKeyFile(const uint8_t key[kKeyBytes], uint32_t validFrom, uint32_t validUntil,
                           const uint8_t* password, size_t passwordLength,
                           EncryptedKeyFileRecord* out) {
  uint8_t dates[2][4];
  StoreLe32(dates[0], validFrom);
  StoreLe32(dates[1], validUntil);
  TCipherManager keyCipher;
  try {
    EachFieldFromTheKeyedState(keyCipher, password, passwordLength, [&](int field) {
      if (field == 0) keyCipher.EncryptBuffer(key, out->key, kKeyBytes);
      if (field == 1) keyCipher.EncryptBuffer(dates[0], out->validFrom, 4);
      if (field == 2) keyCipher.EncryptBuffer(dates[1], out->validUntil, 4);
    });
  } catch (const ECipherException&) {
    return false;
  }
  // The stored digest is of the password itself and does not depend on the cipher state.
  HashBuffer<THash_SHA1>(password, passwordLength, out->passwordHash);
  return true;
}

}  // namespace vesp::keyfile
