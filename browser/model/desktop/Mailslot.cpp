/*
 * Gives the program a mailbox over a Unix-domain datagram socket named "mailslot-<box>" in a
 * folder, the runtime folder by default. Open binds the socket with SO_PASSCRED so every datagram
 * carries its sender's credentials, and starts a QTimer whose ticks call Poll. Poll drains up to
 * 256 datagrams, drops those not from the same effective user or too long, parses the rest and
 * hands them to OnNewMessage. SetMailBox and SetActive reopen or close the socket; Close stops the
 * timer and removes the socket file. SendSlotMessage is the sending side.
 */
#include "browser/model/desktop/Mailslot.h"

#include "platform/runtime_dir.h"

#include <QFile>
#include <QTimer>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace vesp::browser {

namespace {

bool FillAddress(const QString& path, sockaddr_un* addr) {
  const QByteArray p = QFile::encodeName(path);
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  // The path must leave room for a terminating zero in sun_path, which the memset already
  // provides.
  if (p.isEmpty() || static_cast<size_t>(p.size()) >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, p.constData(), static_cast<size_t>(p.size()));
  return true;
}

}  // namespace

QString LocalUserName() {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  // When no user entry is found, the numeric user id stands as the name.
  if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return QString::number(geteuid());
  }
  return QString::fromLocal8Bit(found->pw_name).left(255);
}

QString LocalComputerName() {
  char name[256] = {};
  // One byte is held back so the name ends in a zero even when gethostname truncates it.
  if (gethostname(name, sizeof(name) - 1) != 0) return QString();
  return QString::fromLocal8Bit(name).left(255);
}

TTWMailSlot::TTWMailSlot(QObject* parent, const QString& folder)
    : QObject(parent), folder_(folder) {
  localUserName = LocalUserName();
  localComputerName = LocalComputerName();
  // The timer belongs to this object and only Open starts it.
  timer_ = new QTimer(this);
  timer_->setTimerType(Qt::PreciseTimer);
  connect(timer_, &QTimer::timeout, this, &TTWMailSlot::Tick);
}

TTWMailSlot::~TTWMailSlot() { Close(); }

bool TTWMailSlot::SetMailBox(const QString& name) {
  // A new name takes effect at once on an open slot, by moving it to the new path, and at the next
  // Open otherwise.
  if (name == mailBox_) return true;
  if (name.size() > 8) {
    if (warn) warn(QStringLiteral("MailBox name cannot be greater than 8 characters long."));
    return false;
  }
  mailBox_ = name;
  if (Active()) {
    Close();
    Open();
  }
  return true;
}

QString TTWMailSlot::SlotPath() const {
  QString folder = folder_;
  if (folder.isEmpty()) {
    const auto dir = platform::RuntimeDirectory();
    // Without a runtime folder the path is empty, which FillAddress refuses, so Open does nothing.
    if (!dir) return QString();
    folder = QFile::decodeName(QByteArray::fromStdString(*dir));
  }
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  return folder + QStringLiteral("mailslot-") + mailBox_;
}

void TTWMailSlot::SetActive(bool active) {
  if (active == Active()) return;
  if (active) {
    Open();
  } else {
    Close();
  }
}

void TTWMailSlot::Open() {
  sockaddr_un addr{};
  const QString path = SlotPath();
  // A name with a path separator would leave the folder.
  if (mailBox_.isEmpty() || mailBox_.contains(QLatin1Char('/')) || !FillAddress(path, &addr))
    return;
  // Non-blocking, so recvmsg in Poll returns at once when the socket is empty.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
    close(fd);
    return;
  }
  // umask 0177 makes bind create the socket file as 0600 from the start; the chmod below asserts
  // it again.
  const mode_t old = umask(0177);
  int rc = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  if (rc != 0 && errno == EADDRINUSE) {
    // Left by a run that crashed when nobody answers on it; a live slot stays its owner's.
    struct stat st {};
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool live =
        probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    if (probe >= 0) close(probe);
    // Only a socket file that is ours and refuses a connection is removed and bound again.
    if (!live && lstat(addr.sun_path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid()) {
      unlink(addr.sun_path);
      rc = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    }
  }
  umask(old);
  if (rc != 0 || chmod(addr.sun_path, 0600) != 0) {
    // Bound but not restricted: the file is removed and the slot stays closed.
    if (rc == 0) unlink(addr.sun_path);
    close(fd);
    return;
  }
  fd_ = fd;
  boundPath_ = path;
  sinceLastPoll_ = 0;
  // Intervals of a second or more are counted in whole seconds, the first poll at once.
  if (checkInterval_ >= 1000) {
    Poll();
    timer_->start(1000);
  } else {
    // Shorter intervals drive the timer directly, with no first poll at open.
    timer_->start(checkInterval_);
  }
}

void TTWMailSlot::Close() {
  // The timer stops even when no socket is open.
  timer_->stop();
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  // Removing the file lets a later Open bind the same path without EADDRINUSE.
  unlink(QFile::encodeName(boundPath_).constData());
  boundPath_.clear();
}

void TTWMailSlot::Tick() {
  if (checkInterval_ >= 1000) {
    // Intervals round up to whole seconds: 2500 ms skips the ticks at 1000 and 2000 and polls at
    // 3000, so every 3 s.
    sinceLastPoll_ += 1000;
    if (sinceLastPoll_ < checkInterval_) return;
    sinceLastPoll_ = 0;
  }
  Poll();
}

int TTWMailSlot::Poll() {
  int handed = 0;
  // Bounded: a flood of messages cannot hold the window thread.
  for (int n = 0; fd_ >= 0 && n < 256; ++n) {
    char data[kMaxMessageBytes];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{data, sizeof(data)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // With MSG_TRUNC, got is the datagram's full length even when it did not fit, which the size
    // check below uses.
    const ssize_t got = recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (got < 0) break;
    bool sameUser = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
        // A datagram without credentials stays sameUser false and is dropped.
        sameUser = cred.uid == geteuid();
      }
    }
    // Too long, cut or from another user: read and dropped.
    if (!sameUser || got > static_cast<ssize_t>(sizeof(data)) || (msg.msg_flags & MSG_TRUNC))
      continue;
    SlotMessage m;
    if (!ParseSlotMessage(QByteArray(data, static_cast<qsizetype>(got)), &m)) continue;
    // Without OnNewMessage messages are still read and discarded but not counted.
    if (OnNewMessage) {
      OnNewMessage(this, m.computer, m.userName, m.text);
      ++handed;
    }
  }
  return handed;
}

bool SendSlotMessage(const QString& path, const QByteArray& bytes) {
  sockaddr_un addr{};
  if (!FillAddress(path, &addr)) return false;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = sendto(fd, bytes.constData(), static_cast<size_t>(bytes.size()), 0,
                              reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  close(fd);
  // A datagram is sent whole or not at all, so any other count is a failure.
  return sent == bytes.size();
}

}  // namespace vesp::browser
