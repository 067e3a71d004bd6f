// Code page 850, the OEM code page in which 8.3 short names are stored on FAT volumes.
// Bytes below 0x80 are ASCII; the upper half maps through a table of our own.
#pragma once

#include <cstdint>
#include <optional>

namespace vesp::platform {

char16_t Cp850ToUnicode(uint8_t byte);
// The byte for a character, or none when code page 850 cannot represent it.
std::optional<uint8_t> UnicodeToCp850(char16_t ch);
// The upper-case form of a code page 850 byte (letters with an upper-case form in the
// code page change; everything else stays), as short names are stored upper-cased.
uint8_t Cp850ToUpper(uint8_t byte);
// The lower-case form, used when a short entry's case flags ask for lower case.
uint8_t Cp850ToLower(uint8_t byte);

}  // namespace vesp::platform
