#include "platform/password_bytes.h"

#include <cstring>

#include "platform/cp1252.h"

namespace vesp::platform {

size_t MeasurePassword(const char* text) {
  return text == nullptr ? 0 : strnlen(text, kMaxPasswordBytes + 1);
}

SecretBytes CopyPassword(const char* text) {
  SecretBytes bytes(kMaxPasswordBytes + 1);
  if (!bytes.valid()) return bytes;
  const size_t length = MeasurePassword(text);
  if (length != 0) std::memcpy(bytes.data(), text, length);
  bytes.Shrink(length);
  return bytes;
}

SecretBytes NarrowUtf16Password(const char16_t* text) {
  constexpr size_t kKept = kMaxPasswordBytes + 1;
  SecretBytes bytes(kKept);
  if (!bytes.valid() || text == nullptr) {
    bytes.Shrink(0);
    return bytes;
  }
  size_t n = 0;
  bool lastWasZero = false;
  for (size_t unit = 0; n < kKept; ++unit) {
    const uint8_t pair[2] = {static_cast<uint8_t>(text[unit] & 0xFF),
                             static_cast<uint8_t>(text[unit] >> 8)};
    bool ended = false;
    for (uint8_t b : pair) {
      if (b == 0) {
        if (lastWasZero) {
          ended = true;
          break;
        }
        lastWasZero = true;
        continue;
      }
      lastWasZero = false;
      if (n < kKept) bytes[n++] = b;
    }
    // A zero unit always holds two zero bytes in a row: the loop ends there at the latest.
    if (ended || text[unit] == 0) break;
  }
  bytes.Shrink(n);
  return bytes;
}

TypedPassword EncodeTypedPassword(std::u16string_view typed) {
  TypedPassword result;
  // The bytes are never more than the units; one more keeps an empty text's holder valid.
  SecretBytes bytes(typed.size() + 1);
  if (!bytes.valid()) return result;
  const TypedPasswordResult r = DecodeTypedPassword(typed, reinterpret_cast<char*>(bytes.data()));
  if (!r.ok) {
    result.refused = true;
    result.badIndex = r.badIndex;
    return result;  // what was decoded is wiped with the holder
  }
  bytes.Shrink(r.length);
  result.bytes = std::move(bytes);
  result.ok = true;
  return result;
}

}  // namespace vesp::platform
