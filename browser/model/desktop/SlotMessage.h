// The messages that arrive at the program's mailbox: datagrams any program of the same
// user may send, so their text is taken apart here, on its own, where a fuzz target
// reaches it.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace vesp::browser {

// Splits one message into lines: a line ends at CR LF, at a lone CR or at a lone LF.
QStringList SplitMessageLines(const QString& text);

struct SlotMessage {
  QString computer, userName, text;
};

// The parts of a well-formed message ("Message", user, computer, text lines each followed
// by CR LF); false when the first line is not exactly "Message".
bool ParseSlotMessage(const QByteArray& bytes, SlotMessage* out);

// The main window's test of a message: "quit" from this user on this computer.
bool IsQuitMessage(const SlotMessage& m, const QString& localUser, const QString& localComputer);

}  // namespace vesp::browser
