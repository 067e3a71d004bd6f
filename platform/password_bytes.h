// A password from end to end is bytes with a length. Typed text becomes its Windows-1252
// bytes once, an export's zero-terminated argument is copied once, and either lands in
// locked memory that is wiped when it goes. The longest password is fixed here, once.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/secure_memory.h"

namespace vesp::platform {

// The most bytes a password may have. Where a caller refuses a longer one and where the
// key derivation cuts it to this length is the caller's rule; the number is this one.
inline constexpr size_t kMaxPasswordBytes = 100;

// The length of a zero-terminated password, never measured further than one byte past
// kMaxPasswordBytes (so a result above the limit means "too long"); 0 for nullptr.
size_t MeasurePassword(const char* text);

// The bytes of a zero-terminated argument up to its first zero, at most
// kMaxPasswordBytes + 1 of them (enough to tell one that is too long). nullptr gives no
// bytes. Not valid() only when no memory is left.
SecretBytes CopyPassword(const char* text);

// The UTF-16 argument narrowed as containers have always taken it: the code units are read
// as little-endian byte pairs, zero bytes are dropped, the others kept in order, and two
// zero bytes in a row end the password. At most kMaxPasswordBytes + 1 bytes are kept.
SecretBytes NarrowUtf16Password(const char16_t* text);

struct TypedPassword {
  SecretBytes bytes;  // the password (may hold zero bytes from "$00") when ok
  bool ok = false;
  bool refused = false;      // not ok because of the character at badIndex; else no memory
  std::size_t badIndex = 0;  // UTF-16 index of the refused character
};

// Typed text as the bytes of its password, by the rule of DecodeTypedPassword; nothing of
// a refused text is kept.
TypedPassword EncodeTypedPassword(std::u16string_view typed);

}  // namespace vesp::platform
