/*
 * Small text helpers. They turn byte counts into binary units, take text before or after a marker
 * or split it at a character, and escape outside text for rich text.
 */
#include "browser/model/base/Texts.h"

namespace vesp::browser {

QString FormatByteSize(bool english, bool shortUnits, int64_t value) {
  // Zero and negative counts give empty text.
  if (value <= 0) return QString();
  const QString joiner = shortUnits ? QStringLiteral(" ")
                                    : (english ? QStringLiteral(" and ") : QStringLiteral(" und "));
  struct Unit {
    int64_t size;
    const char* shortWord;
    const char* longWord;
  };
  static const Unit kUnits[] = {{int64_t{1} << 30, " GB", " Gigabyte"},
                                {int64_t{1} << 20, " MB", " Megabyte"},
                                {int64_t{1} << 10, " KB", " Kilobyte"},
                                {1, " B", " Byte"}};
  for (const Unit& unit : kUnits) {
    const int64_t quotient = value / unit.size;
    if (quotient <= 0) continue;
    QString text = QString::number(quotient) +
                   QString::fromLatin1(shortUnits ? unit.shortWord : unit.longWord);
    const int64_t remainder = value % unit.size;
    // Units above the remainder are skipped through the recursion: 1536 short gives "1 KB 512 B",
    // long German "1 Kilobyte und 512 Byte".
    if (remainder != 0) text += joiner + FormatByteSize(english, shortUnits, remainder);
    return text;
  }
  return QString();
}

QStringList SplitAtChar(const QString& text, QChar delimiter) {
  QStringList pieces = text.split(delimiter);
  // A trailing delimiter adds no empty last piece: "a,b," gives [a, b].
  if (!pieces.isEmpty() && text.endsWith(delimiter)) pieces.removeLast();
  // split of an empty text yields one empty piece; the result is an empty list instead.
  if (text.isEmpty()) pieces.clear();
  return pieces;
}

QString TrimAtNul(const QString& text) {
  const qsizetype nul = text.indexOf(QChar(0));
  return nul < 0 ? text : text.left(nul);
}

QString ReverseText(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = text.size(); i > 0; --i) out += text[i - 1];
  return out;
}

QString TextBefore(const QString& text, const QString& part) {
  const qsizetype at = text.indexOf(part);
  // Without the marker the whole text comes back, as in TextAfter; TextAfterOrEmpty gives empty
  // text instead.
  return at < 0 ? text : text.left(at);
}

QString TextAfter(const QString& text, const QString& part) {
  const qsizetype at = text.indexOf(part);
  return at < 0 ? text : text.mid(at + part.size());
}

QString TextAfterOrEmpty(const QString& text, const QString& part) {
  const qsizetype at = text.indexOf(part);
  return at < 0 ? QString() : text.mid(at + part.size());
}

QString ListSizeText(uint64_t bytes) {
  // Rounds up: 1 byte gives "1 KB", 2048 "2 KB", 2049 "3 KB", 0 "0 KB".
  return QString::number(bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0)) + QStringLiteral(" KB");
}

QString HtmlEscape(const QString& text) { return text.toHtmlEscaped(); }

}  // namespace vesp::browser
