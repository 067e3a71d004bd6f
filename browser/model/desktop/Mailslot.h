// TTWMailSlot: the program's mailbox for other programs of the same user. A Unix-domain
// datagram socket in the private runtime folder stands in for the named slot; a message
// counts only when the kernel's sender credentials show our own user.
#pragma once

#include "browser/model/desktop/SlotMessage.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QTimer;

namespace vesp::browser {

QString LocalUserName();
QString LocalComputerName();

class TTWMailSlot : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxMessageBytes = 4096;

  // folder: where the socket lives; empty means the private runtime folder.
  explicit TTWMailSlot(QObject* parent = nullptr, const QString& folder = QString());
  ~TTWMailSlot() override;

  QString MailBox() const { return mailBox_; }
  // Refuses names over 8 characters: warn is called with the warning text, the old name stays.
  bool SetMailBox(const QString& name);
  bool Active() const { return fd_ >= 0; }
  void SetActive(bool active);
  int CheckInterval() const { return checkInterval_; }
  void SetCheckInterval(int ms) { checkInterval_ = ms < 1 ? 1 : ms; }
  QString SlotPath() const;

  // Empties the socket now (the timer does this at every poll); returns the messages handed on.
  int Poll();

  std::function<void(const QString&)> warn;
  std::function<void(TTWMailSlot*, const QString& computer, const QString& userName,
                     const QString& text)>
      OnNewMessage;

  QString localUserName, localComputerName;

 private:
  void Open();
  void Close();
  void Tick();

  QString folder_;
  QString mailBox_ = QStringLiteral("MailBox");
  int checkInterval_ = 1000;
  int fd_ = -1;
  QString boundPath_;
  QTimer* timer_ = nullptr;
  int sinceLastPoll_ = 0;
};

// Sends one datagram to the slot at path; for the tools and tests that talk to a running copy.
bool SendSlotMessage(const QString& path, const QByteArray& bytes);

}  // namespace vesp::browser
