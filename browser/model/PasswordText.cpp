/*
 * Converts the typed UTF-16 password into the 8-bit bytes the engines take, through the platform
 * decoder. When a character is refused, it reports that character and its position counted in
 * characters. The scratch buffer is zeroed before returning, whether decoding succeeded or not.
 */
#include "browser/model/PasswordText.h"

#include "platform/cp1252.h"

#include <string.h>

#include <string_view>
#include <vector>

namespace vesp::browser {
namespace {

// Characters (not UTF-16 units) up to and including the one at index i.
qsizetype CharacterPosition(const QString& text, qsizetype i) {
  qsizetype position = 0;
  for (qsizetype k = 0; k <= i && k < text.size(); ++k) {
    // A low surrogate right after a high one is the second half of one character and is not
    // counted. For "a", a surrogate pair, then "b", with i = 3, the count goes 1, 2, 2, 3, so the
    // result is the 1-based position 3.
    if (!text[k].isLowSurrogate() || k == 0 || !text[k - 1].isHighSurrogate()) ++position;
  }
  return position;
}

void Refuse(DecodedPassword& result, const QString& typed, qsizetype i) {
  result.bytes.Wipe();
  // When the refused unit opens a surrogate pair, both units are taken so that the whole character
  // is shown.
  result.refused = typed.mid(i, typed[i].isHighSurrogate() ? 2 : 1);
  result.refusedPosition = CharacterPosition(typed, i);
}

}  // namespace

DecodedPassword DecodePasswordText(const QString& typed) {
  DecodedPassword result;
  const std::u16string_view units(reinterpret_cast<const char16_t*>(typed.utf16()),
                                  static_cast<size_t>(typed.size()));
  // The buffer is zero-filled and holds one byte per UTF-16 unit plus one.
  std::vector<char> out(units.size() + 1, 0);
  const vesp::platform::TypedPasswordResult r = vesp::platform::DecodeTypedPassword(units, out.data());
  if (r.ok) {
    for (size_t k = 0; k < r.length; ++k) result.bytes.Append(out[k]);
    result.count = result.bytes.size();
    result.ok = true;
  } else {
    Refuse(result, typed, static_cast<qsizetype>(r.badIndex));
  }
  // Without this, the decoded plain bytes would stay in freed heap memory; only result.bytes keeps
  // them, and it wipes itself.
  explicit_bzero(out.data(), out.size());
  return result;
}

// position is the 1-based character count that CharacterPosition produces.
QString RefusedPasswordCharacterText(qsizetype position) {
  return QStringLiteral(
             "Das Passwort enthält an Stelle %1 ein Zeichen, das nicht unterstützt wird.\r\n"
             "Bitte verwenden Sie nur Zeichen des westeuropäischen Zeichensatzes "
             "(Windows-1252).")
      .arg(position);
}

}  // namespace vesp::browser
