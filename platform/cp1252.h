// Windows-1252 text: typed passwords travel to the engines as these bytes, so that a
// container made on a German Windows ("Größe" = 47 72 F6 DF 65) opens here as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesp::platform {

// The byte that stands for the code point, or nothing when Windows-1252 has no such
// character. Nothing is ever replaced by a look-alike or a question mark.
std::optional<uint8_t> EncodeCp1252(char32_t codePoint);

// The character a byte stands for (all 256 bytes map, as on Windows).
char32_t DecodeCp1252(uint8_t byte);

// Result of turning UTF-16 text into Windows-1252 bytes.
struct Cp1252Result {
  std::string bytes;  // valid only when ok
  bool ok = false;
  std::size_t badIndex = 0;   // UTF-16 index of the first character refused
  char32_t badCodePoint = 0;  // that character (a lone surrogate stays as it is)
};

// Converts the whole text or refuses it at the first character outside Windows-1252.
// A refused conversion wipes whatever it had built.
Cp1252Result Utf16ToCp1252(std::u16string_view text);

// A typed password as the programs turn it into bytes: "$$" is one "$", "$" and two
// hexadecimal digits the byte they encode, an invalid escape stays as typed, an escape cut
// short at the end leaves the whole text as typed; every other character gives its
// Windows-1252 byte, and a character without one refuses the whole text. The browser's
// prompt and the test tool's --password share this one rule, so a container made with
// the tool opens with the same text typed into the browser.
struct TypedPasswordResult {
  bool ok = false;
  std::size_t length = 0;    // bytes written to out
  std::size_t badIndex = 0;  // UTF-16 index of the refused character
};

// out must hold typed.size() bytes (the result is never longer). A refused text leaves
// out wiped.
TypedPasswordResult DecodeTypedPassword(std::u16string_view typed, char* out);

}  // namespace vesp::platform
