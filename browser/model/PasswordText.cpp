#include "browser/model/PasswordText.h"

#include "platform/cp1252.h"

namespace vesp::browser {
namespace {

int HexValue(QChar c) {
  const char16_t u = c.unicode();
  if (u >= u'0' && u <= u'9') return u - u'0';
  if (u >= u'a' && u <= u'f') return u - u'a' + 10;
  if (u >= u'A' && u <= u'F') return u - u'A' + 10;
  return -1;
}

// Appends the Windows-1252 byte of a typed character; false when it has none.
bool AppendTyped(SecretBytes& out, const QString& text, qsizetype& i) {
  char32_t cp = text[i].unicode();
  if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
    cp = QChar::surrogateToUcs4(text[i], text[i + 1]);
  }
  const auto byte = vesp::platform::EncodeCp1252(cp);
  if (!byte) return false;
  out.Append(static_cast<char>(*byte));
  return true;
}

// Characters (not UTF-16 units) up to and including the one at index i.
qsizetype CharacterPosition(const QString& text, qsizetype i) {
  qsizetype position = 0;
  for (qsizetype k = 0; k <= i && k < text.size(); ++k) {
    if (!text[k].isLowSurrogate() || k == 0 || !text[k - 1].isHighSurrogate()) ++position;
  }
  return position;
}

void Refuse(DecodedPassword& result, const QString& typed, qsizetype i) {
  result.bytes.Wipe();
  result.refused = typed.mid(i, typed[i].isHighSurrogate() ? 2 : 1);
  result.refusedPosition = CharacterPosition(typed, i);
}

bool EncodeWhole(const QString& typed, DecodedPassword& result) {
  result.bytes.Wipe();
  for (qsizetype i = 0; i < typed.size(); ++i) {
    if (!AppendTyped(result.bytes, typed, i)) {
      Refuse(result, typed, i);
      return false;
    }
  }
  return true;
}

}  // namespace

DecodedPassword DecodePasswordText(const QString& typed) {
  DecodedPassword result;
  qsizetype i = 0;
  bool cutShort = false;
  while (i < typed.size()) {
    if (typed[i] != QLatin1Char('$')) {
      if (!AppendTyped(result.bytes, typed, i)) {
        Refuse(result, typed, i);
        return result;
      }
      ++i;
      continue;
    }
    const qsizetype left = typed.size() - i - 1;   // characters after the "$"
    if (left >= 1 && typed[i + 1] == QLatin1Char('$')) {
      result.bytes.Append('$');
      i += 2;
      continue;
    }
    if (left < 2) {
      cutShort = true;
      break;
    }
    const int high = HexValue(typed[i + 1]);
    const int low = HexValue(typed[i + 2]);
    if (high >= 0 && low >= 0) {
      result.bytes.Append(static_cast<char>(high * 16 + low));
      i += 3;
      continue;
    }
    // Invalid escape: "$" and the first character as typed; the walk resumes at the second.
    result.bytes.Append('$');
    ++i;
    if (!AppendTyped(result.bytes, typed, i)) {
      Refuse(result, typed, i);
      return result;
    }
    ++i;
  }
  if (cutShort && !EncodeWhole(typed, result)) return result;
  result.count = result.bytes.size();
  result.ok = true;
  return result;
}

QString RefusedPasswordCharacterText(qsizetype position) {
  return QStringLiteral(
             "Das Passwort enthält an Stelle %1 ein Zeichen, das nicht unterstützt wird.\r\n"
             "Bitte verwenden Sie nur Zeichen des westeuropäischen Zeichensatzes "
             "(Windows-1252).")
      .arg(position);
}

}  // namespace vesp::browser
