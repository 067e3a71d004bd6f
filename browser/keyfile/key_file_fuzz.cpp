// Any bytes as a key file, read with the input's first bytes as key-file password (the
// size decides the kind); then an encrypted key file built under that password must read
// back to the same key and dates.
#include <cstring>
#include <vector>

#include "browser/keyfile/KeyFile.h"

using namespace vesp::keyfile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const KeyFileKind kind = KindOfSize(size);
  const size_t passwordLength = size < 64 ? size : 64;
  const uint32_t now = size >= 4 ? uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 |
                                       uint32_t{data[2]} << 8 | data[3]
                                 : 0;
  DecodedKey direct = DecodeKeyFile(kind, data, size, data, passwordLength, now);
  if (kind == KeyFileKind::WrongSize && direct.status == DecodeStatus::Ok) __builtin_trap();
  (void)direct.EffectiveBytes();

  // Round trip: the first 256 bytes (cycled) as a key under the input as password.
  uint8_t key[kKeyBytes];
  for (size_t i = 0; i < kKeyBytes; ++i) key[i] = size ? data[i % size] : 0;
  EncryptedKeyFileRecord record{};
  const uint32_t from = now, until = now ^ 0x80000001u;
  BuildEncryptedKeyFile(key, from, until, data, passwordLength, &record);
  DecodedKey back = DecodeKeyFile(KeyFileKind::Encrypted, reinterpret_cast<const uint8_t*>(&record),
                                  sizeof record, data, passwordLength, now);
  if (back.status != DecodeStatus::Ok || std::memcmp(back.key.data(), key, kKeyBytes) != 0 ||
      back.validFrom != from || back.validUntil != until) {
    __builtin_trap();
  }
  return 0;
}
