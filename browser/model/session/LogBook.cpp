#include "browser/model/session/LogBook.h"

namespace vesp::browser {

QString ColorAttribute(uint32_t colour) {
  const uint32_t red = colour & 0xFF, green = (colour >> 8) & 0xFF, blue = (colour >> 16) & 0xFF;
  return QStringLiteral("color=\"#%1%2%3\"")
      .arg(red, 2, 16, QLatin1Char('0'))
      .arg(green, 2, 16, QLatin1Char('0'))
      .arg(blue, 2, 16, QLatin1Char('0'));
}

void LogBook::Insert(const QString& attribute, const QString& title, const QString& text) {
  if (lines_.size() > 30) {
    lines_.removeLast();
    lines_.removeLast();
  }
  const QString time = clock_().toString(QStringLiteral("hh:mm:ss")) + QLatin1Char(' ');
  lines_.prepend(
      QStringLiteral("<B>%1</B> <FONT %2>%3 %4</FONT><br>").arg(time, attribute, title, text));
}

void LogBook::LogEntry(const QString& title, const QString& text, uint32_t colour) {
  Insert(ColorAttribute(colour), title, text);
}

void LogBook::LogLines(const QString& title, const QStringList& lines, uint32_t colour) {
  const QString attribute = ColorAttribute(colour);
  for (const QString& line : lines) Insert(attribute, title, line);
}

}  // namespace vesp::browser
