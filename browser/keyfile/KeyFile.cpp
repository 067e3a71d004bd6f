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
  if (validFrom < now && now < validUntil) return Validity::Valid;
  return now >= validUntil ? Validity::Expired : Validity::NotYetValid;
}

KeyFileBytes ReadKeyFile(const std::string& path) {
  KeyFileBytes result;
  // Without blocking, so that a FIFO put in the way cannot hang the dialog.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return result;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return result;
  }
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
  if (!read) {
    result.bytes.Reset();
    return result;
  }
  result.status = ReadStatus::Ok;
  return result;
}

size_t DecodedKey::EffectiveBytes() const {
  if (!key.valid()) return 0;
  const void* zero = std::memchr(key.data(), 0, kKeyTextBytes);
  return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - key.data()) : kKeyTextBytes;
}

std::string KeyChecksum(const uint8_t key[kKeyBytes]) {
  uint8_t digest[kDigestBytes];
  HashBuffer(key, kKeyTextBytes, digest);
  return DigestText(digest, sizeof digest, 64);
}

DecodedKey DecodeKeyFile(KeyFileKind kind, const uint8_t* bytes, size_t length,
                         const uint8_t* password, size_t passwordLength, uint32_t now) {
  DecodedKey result;
  const size_t expected = kind == KeyFileKind::Plain       ? kPlainKeyFileBytes
                          : kind == KeyFileKind::Encrypted ? kEncryptedKeyFileBytes
                                                           : 0;
  if (expected == 0 || length != expected) return result;
  result.key = platform::SecretBytes(kKeyBytes);
  if (!result.key.valid()) return result;
  if (kind == KeyFileKind::Plain) {
    std::memcpy(result.key.data(), bytes, kKeyBytes);
    result.validity = Validity::Unlimited;
    result.checksum = KeyChecksum(result.key.data());
    result.status = DecodeStatus::Ok;
    return result;
  }
  const auto* record = reinterpret_cast<const EncryptedKeyFileRecord*>(bytes);
  uint8_t digest[kDigestBytes];
  HashBuffer(password, passwordLength, digest);
  const bool matches = std::memcmp(digest, record->passwordHash, kDigestBytes) == 0;
  platform::SecureWipe(digest, sizeof digest);
  if (!matches) {
    result.key.Reset();
    result.status = DecodeStatus::WrongPassword;
    return result;
  }
  // Every field is encrypted from the state right after keying.
  TKeyFileCipher cipher;
  uint8_t from[4], until[4];
  if (!cipher.InitKey(password, passwordLength) ||
      !cipher.DecryptBuffer(record->key, result.key.data(), kKeyBytes)) {
    result.key.Reset();
    return result;
  }
  cipher.ResetFeedback();
  cipher.InitKey(password, passwordLength);
  cipher.DecryptBuffer(record->validFrom, from, sizeof from);
  cipher.ResetFeedback();
  cipher.InitKey(password, passwordLength);
  cipher.DecryptBuffer(record->validUntil, until, sizeof until);
  cipher.ResetFeedback();
  result.validFrom = LoadLe32(from);
  result.validUntil = LoadLe32(until);
  result.validity = ValidityAt(result.validFrom, result.validUntil, now);
  result.checksum = KeyChecksum(result.key.data());
  result.status = DecodeStatus::Ok;
  return result;
}

void BuildEncryptedKeyFile(const uint8_t key[kKeyBytes], uint32_t validFrom, uint32_t validUntil,
                           const uint8_t* password, size_t passwordLength,
                           EncryptedKeyFileRecord* out) {
  uint8_t dates[2][4];
  StoreLe32(dates[0], validFrom);
  StoreLe32(dates[1], validUntil);
  TKeyFileCipher cipher;
  cipher.InitKey(password, passwordLength);
  cipher.EncryptBuffer(key, out->key, kKeyBytes);
  cipher.ResetFeedback();
  cipher.InitKey(password, passwordLength);
  cipher.EncryptBuffer(dates[0], out->validFrom, 4);
  cipher.ResetFeedback();
  cipher.InitKey(password, passwordLength);
  cipher.EncryptBuffer(dates[1], out->validUntil, 4);
  cipher.ResetFeedback();
  HashBuffer(password, passwordLength, out->passwordHash);
}

}  // namespace vesp::keyfile
