// Typed password text to the bytes the engines derive their keys from: "$XX" escapes
// give raw bytes, every other character its Windows-1252 byte.
#pragma once

#include "platform/secure_memory.h"

#include <QString>

#include <cstddef>

namespace vesp::browser {

// Password bytes, a key file's text and other secrets live in the platform's owner type.
using platform::SecretBytes;

// Overwrites the characters of a QString in place (after detaching it from any shared copy).
void WipeQString(QString& text);

struct DecodedPassword {
  SecretBytes bytes;              // the decoded password (may hold zero bytes from "$00")
  std::size_t count = 0;          // characters of the output
  bool ok = false;                // false: a character has no Windows-1252 byte
  QString refused;                // that character
  qsizetype refusedPosition = 0;  // its position in the typed text, counted from 1
};

// "$$" is one "$", "$" and two hexadecimal digits the byte they encode, an invalid escape
// stays as typed; an escape cut short at the end leaves the whole text as typed.
DecodedPassword DecodePasswordText(const QString& typed);

// The message shown when a typed character cannot be part of a password. It names only
// the position: a password is never shown, not even one character of it.
QString RefusedPasswordCharacterText(qsizetype position);

}  // namespace vesp::browser
