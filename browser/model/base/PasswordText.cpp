/*
 * Turns typed password text into secret bytes through the platform encoder, and wipes QString
 * contents. When the encoder refuses a character, Refuse empties the bytes and maps the encoder's
 * UTF-16 unit index to that character and its 1-based character position.
 * RefusedPasswordCharacterText builds the message for that position.
 */
#include "browser/model/base/PasswordText.h"

#include "platform/password_bytes.h"

#include <string.h>

#include <new>
#include <string_view>

namespace vesp::browser {
namespace {

// Characters (not UTF-16 units) up to and including the one at index i.
qsizetype CharacterPosition(const QString& text, qsizetype i) {
  qsizetype position = 0;
  for (qsizetype k = 0; k <= i && k < text.size(); ++k) {
    // A low surrogate right after a high one is the second half of one character and is not
    // counted: in "a😀b" unit 3 is character 3.
    if (!text[k].isLowSurrogate() || k == 0 || !text[k - 1].isHighSurrogate()) ++position;
  }
  return position;
}

void Refuse(DecodedPassword& result, const QString& typed, qsizetype i) {
  // The bytes are emptied so no part of a refused password is kept.
  result.bytes.Reset();
  // A refused high surrogate takes its partner along, so refused holds the whole character.
  result.refused = typed.mid(i, typed[i].isHighSurrogate() ? 2 : 1);
  result.refusedPosition = CharacterPosition(typed, i);
}

}  // namespace

DecodedPassword DecodePasswordText(const QString& typed) {
  DecodedPassword result;
  const std::u16string_view units(reinterpret_cast<const char16_t*>(typed.utf16()),
                                  static_cast<size_t>(typed.size()));
  vesp::platform::TypedPassword encoded = vesp::platform::EncodeTypedPassword(units);
  if (encoded.ok) {
    result.bytes = std::move(encoded.bytes);
    result.count = result.bytes.size();
    result.ok = true;
  } else if (encoded.refused) {
    Refuse(result, typed, static_cast<qsizetype>(encoded.badIndex));
  } else {
    // An encoder result that is neither ok nor refused is treated as an allocation failure.
    throw std::bad_alloc();
  }
  return result;
}

void WipeQString(QString& text) {
  if (text.isEmpty()) return;
  QChar* chars = text.data();  // detaches, so only our copy is touched
  // explicit_bzero is not dropped by the optimiser as a dead store before clear.
  explicit_bzero(chars, static_cast<std::size_t>(text.size()) * sizeof(QChar));
  text.clear();
}

QString RefusedPasswordCharacterText(qsizetype position) {
  return QStringLiteral(
             "Das Passwort enthält an Stelle %1 ein Zeichen, das nicht unterstützt wird.\r\n"
             "Bitte verwenden Sie nur Zeichen des westeuropäischen Zeichensatzes "
             "(Windows-1252).")
      .arg(position);
}

}  // namespace vesp::browser
