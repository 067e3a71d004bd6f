/*
 * Takes a mailbox datagram apart into lines and fields and tests it for the quit request.
 * ParseSlotMessage needs "Message" as its first line, and IsQuitMessage compares the trimmed text
 * and both names without regard to case.
 */
#include "browser/model/desktop/SlotMessage.h"

namespace vesp::browser {

QStringList SplitMessageLines(const QString& text) {
  QStringList lines;
  QString line;
  // Set while characters follow the last line end, so a final break adds no empty line: "a\nb\n"
  // gives "a","b", but "\n" gives one empty line.
  bool pending = false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
      lines << line;
      line.clear();
      pending = false;
      if (c == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n')) ++i;
      continue;
    }
    line += c;
    pending = true;
  }
  if (pending) lines << line;
  return lines;
}

bool ParseSlotMessage(const QByteArray& bytes, SlotMessage* out) {
  QStringList lines = SplitMessageLines(QString::fromUtf8(bytes));
  if (lines.isEmpty() || lines[0] != QStringLiteral("Message")) return false;
  out->userName = lines.value(1);
  out->computer = lines.value(2);
  out->text.clear();
  // "Message\nbob\npc\nquit" gives the text "quit\r\n"; TrimControls strips that ending again for
  // IsQuitMessage.
  for (qsizetype i = 3; i < lines.size(); ++i) out->text += lines[i] + QStringLiteral("\r\n");
  return true;
}

namespace {

// Blanks and control characters at both ends go, as the sender's tools may add them.
QString TrimControls(const QString& s) {
  qsizetype b = 0, e = s.size();
  while (b < e && s[b].unicode() <= 0x20) ++b;
  while (e > b && s[e - 1].unicode() <= 0x20) --e;
  return s.mid(b, e - b);
}

}  // namespace

bool IsQuitMessage(const SlotMessage& m, const QString& localUser, const QString& localComputer) {
  return TrimControls(m.text).compare(QStringLiteral("quit"), Qt::CaseInsensitive) == 0 &&
         m.userName.compare(localUser, Qt::CaseInsensitive) == 0 &&
         m.computer.compare(localComputer, Qt::CaseInsensitive) == 0;
}

}  // namespace vesp::browser
