#include "browser/model/session/LogBook.h"

#include <algorithm>

namespace vesp::browser {

QString ColorAttribute(uint32_t colour) {
  const uint32_t red = colour & 0xFF, green = (colour >> 8) & 0xFF, blue = (colour >> 16) & 0xFF;
  return QStringLiteral("color=\"#%1%2%3\"")
      .arg(red, 2, 16, QLatin1Char('0'))
      .arg(green, 2, 16, QLatin1Char('0'))
      .arg(blue, 2, 16, QLatin1Char('0'));
}

namespace {

// The book keeps about 30 lines: above that, each new line first drops the two oldest.
constexpr qsizetype kKeptBeforeDrop = 30;

QString Format(const QString& time, const QString& attribute, const QString& title,
               const QString& text) {
  return QStringLiteral("<B>%1</B> <FONT %2>%3 %4</FONT><br>").arg(time, attribute, title, text);
}

}  // namespace

void LogBook::Insert(const QString& attribute, const QString& title, const QString& text) {
  if (lines_.size() > kKeptBeforeDrop) {
    lines_.removeLast();
    lines_.removeLast();
  }
  const QString time = clock_().toString(QStringLiteral("hh:mm:ss")) + QLatin1Char(' ');
  lines_.prepend(Format(time, attribute, title, text));
}

void LogBook::LogBatch(const std::vector<LogLine>& batch) {
  // A worker hands over hundreds of lines at once, of which the book keeps the newest 30
  // or so: which lines stay is counted first, and only those are formatted.
  if (batch.empty()) return;
  qsizetype oldKept = lines_.size();
  size_t firstKept = 0;  // of the batch
  for (size_t i = 0; i < batch.size(); ++i) {
    const qsizetype held = oldKept + qsizetype(i) - qsizetype(firstKept);
    if (held > kKeptBeforeDrop) {
      const qsizetype fromOld = std::min<qsizetype>(oldKept, 2);
      oldKept -= fromOld;
      firstKept += size_t(2 - fromOld);
    }
  }
  const QString time = clock_().toString(QStringLiteral("hh:mm:ss")) + QLatin1Char(' ');
  QStringList kept;
  kept.reserve(qsizetype(batch.size() - firstKept) + oldKept);
  for (size_t i = batch.size(); i-- > firstKept;) {
    const LogLine& l = batch[i];
    kept.append(Format(time, ColorAttribute(l.colour), l.title, l.text));
  }
  for (qsizetype i = 0; i < oldKept; ++i) kept.append(lines_[i]);
  lines_ = std::move(kept);
}

void LogBook::LogEntry(const QString& title, const QString& text, uint32_t colour) {
  Insert(ColorAttribute(colour), title, text);
}

void LogBook::LogLines(const QString& title, const QStringList& lines, uint32_t colour) {
  const QString attribute = ColorAttribute(colour);
  for (const QString& line : lines) Insert(attribute, title, line);
}

}  // namespace vesp::browser
