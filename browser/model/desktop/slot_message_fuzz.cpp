// A datagram at the program's mailbox, as any program of the same user may send it: split
// into lines, taken apart into user, computer and text, and tested for the quit message.
//
// What it reaches: SplitMessageLines at every kind of line end (CR LF, lone CR, lone LF,
// one at the very end), QString::fromUtf8 over invalid UTF-8, ParseSlotMessage's first
// line check and its short forms (no user, no computer, no text), and IsQuitMessage's
// trimming and case-blind comparisons. The lines hold no line end and together hold every
// other character of the text, in order; a message parses exactly when its first line is
// "Message", and its text is its later lines, each ended by CR LF.
//
// Links QtCore only.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>

#include "browser/model/desktop/SlotMessage.h"

using namespace vesp::browser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The slot takes datagrams of up to 4096 bytes.
  if (size > 4096) return 0;
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QString text = QString::fromUtf8(bytes);
  const QStringList lines = SplitMessageLines(text);
  QString joined, rest;
  for (const QString& line : lines) {
    if (line.contains(QLatin1Char('\r')) || line.contains(QLatin1Char('\n'))) __builtin_trap();
    joined += line;
  }
  for (QChar c : text) {
    if (c != QLatin1Char('\r') && c != QLatin1Char('\n')) rest += c;
  }
  if (joined != rest) __builtin_trap();

  SlotMessage message;
  const bool parsed = ParseSlotMessage(bytes, &message);
  if (parsed != (!lines.isEmpty() && lines[0] == QStringLiteral("Message"))) __builtin_trap();
  if (parsed) {
    if (message.userName != lines.value(1) || message.computer != lines.value(2)) __builtin_trap();
    QString expected;
    for (qsizetype i = 3; i < lines.size(); ++i) expected += lines[i] + QStringLiteral("\r\n");
    if (message.text != expected) __builtin_trap();
    // The sender's own names as the local ones: only the text decides.
    IsQuitMessage(message, message.userName, message.computer);
    IsQuitMessage(message, message.userName.toUpper(), message.computer.toLower());
  }
  return 0;
}
