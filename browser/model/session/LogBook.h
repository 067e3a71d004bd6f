// The log pane's lines: newest first, each "<B>time </B> <FONT color>title text</FONT><br>".
// Our own titles and texts may carry markup; callers escape text from outside (HtmlEscape).
#pragma once

#include <QString>
#include <QStringList>
#include <QTime>

#include <cstdint>
#include <functional>
#include <vector>

namespace vesp::browser {

constexpr uint32_t kLogGreen = 0x8000;   // success
constexpr uint32_t kLogRed = 255;        // failures and error lists
constexpr uint32_t kLogBlue = 0xFF0000;  // information

// A Windows colour value (0x00BBGGRR) as the attribute text color="#rrggbb".
QString ColorAttribute(uint32_t colour);

// One line a worker handed over for the log.
struct LogLine {
  QString title, text;
  uint32_t colour;
};

class LogBook {
 public:
  using Clock = std::function<QTime()>;
  explicit LogBook(Clock clock = [] { return QTime::currentTime(); }) : clock_(std::move(clock)) {}

  void LogEntry(const QString& title, const QString& text, uint32_t colour);
  void LogLines(const QString& title, const QStringList& lines, uint32_t colour);
  // The same as LogEntry for each line in order, under one reading of the clock.
  void LogBatch(const std::vector<LogLine>& batch);
  void Clear() { lines_.clear(); }

  const QStringList& Lines() const { return lines_; }
  QString Html() const { return lines_.join(QString()); }

 private:
  void Insert(const QString& attribute, const QString& title, const QString& text);

  Clock clock_;
  QStringList lines_;
};

}  // namespace vesp::browser
