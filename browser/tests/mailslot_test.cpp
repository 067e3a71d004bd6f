// The mailbox socket and the application list: real datagrams through the kernel, a sender
// of another user made with setpriv, a stale socket left behind, the store's files.
#include "browser/model/desktop/Mailslot.h"
#include "browser/model/desktop/AppRegistry.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>

using namespace vesp::browser;

namespace {

// Builds a datagram body: the word "Message", the user, the computer and the text joined by CRLF
// and encoded as UTF-8. The text comes last with no separator after it, so any line breaks inside
// it reach the parser as they are.
QByteArray Message(const QString& user, const QString& computer, const QString& text) {
  return (QStringLiteral("Message\r\n") + user + QStringLiteral("\r\n") + computer +
          QStringLiteral("\r\n") + text)
      .toUtf8();
}

// Holds one delivery as OnNewMessage hands it over (computer, user, text), so later checks can
// compare the fields by name.
struct Received {
  QString computer, user, text;
};

}  // namespace

class MailslotTest : public QObject {
  Q_OBJECT
 private slots:
  void linesAndQuitRule();
  void sameUserDelivered();
  void otherUserDropped();
  void staleSocketRecoveredLiveOneKept();
  void mailBoxNameAndPollInterval();
  void applicationList();
};

// Checks the pure functions without a socket. Line splitting treats CRLF, a lone CR and a lone LF
// alike.
void MailslotTest::linesAndQuitRule() {
  QCOMPARE(SplitMessageLines(QStringLiteral("a\r\nb\rc\nd")),
           (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                        QStringLiteral("d")}));
  // A trailing pair of CRLFs yields only one empty entry after "a": the final separator adds no
  // line of its own.
  QCOMPARE(SplitMessageLines(QStringLiteral("a\r\n\r\n")),
           (QStringList{QStringLiteral("a"), QString()}));
  SlotMessage m;
  // A lower-case "message" header is refused, so the parse fails however well formed the rest is.
  QVERIFY(!ParseSlotMessage("message\r\nu\r\nc\r\nquit", &m));
  // Parsing keeps the text exactly, with its blanks, tab and CRLF. Trimming belongs only to the
  // quit rule.
  QVERIFY(ParseSlotMessage(
      Message(QStringLiteral("Anna"), QStringLiteral("Box"), QStringLiteral("  QUIT \t\r\n")), &m));
  QCOMPARE(m.userName, QStringLiteral("Anna"));
  QCOMPARE(m.computer, QStringLiteral("Box"));
  QCOMPARE(m.text, QStringLiteral("  QUIT \t\r\n"));
  // Each row gives the sender's user, the sender's computer, the text, and whether it quits the
  // local user "Anna" on "Box". The rows show that user and computer are compared without case,
  // and that the text is trimmed and compared with "quit" without case. Another user, another
  // computer, extra words or an empty text do not quit.
  struct Case {
    const char *user, *computer, *text;
    bool quits;
  } cases[] = {
      {"anna", "BOX", " QUIT ", true},    {"Anna", "Box", "quit", true},
      {"Bert", "Box", "quit", false},     {"Anna", "Other", "quit", false},
      {"Anna", "Box", "quit now", false}, {"Anna", "Box", "", false},
  };
  for (const Case& c : cases) {
    // SlotMessage takes computer, user, text in that order, unlike the table's user-first rows.
    const SlotMessage s{QString::fromLatin1(c.computer), QString::fromLatin1(c.user),
                        QString::fromLatin1(c.text)};
    QCOMPARE(IsQuitMessage(s, QStringLiteral("Anna"), QStringLiteral("Box")), c.quits);
  }
}

// Sends three datagrams through a real socket in a temporary folder; only the well-formed one
// reaches the callback.
void MailslotTest::sameUserDelivered() {
  QTemporaryDir dir;
  TTWMailSlot slot(nullptr, dir.path());
  // A 500 ms interval lets the timer deliver well within the 60 s wait below.
  slot.SetCheckInterval(500);
  QVERIFY(slot.SetMailBox(QStringLiteral("TWLZV111")));
  std::vector<Received> got;
  slot.OnNewMessage = [&](TTWMailSlot*, const QString& c, const QString& u, const QString& t) {
    got.push_back({c, u, t});
  };
  slot.SetActive(true);
  QVERIFY(slot.Active());
  // The slot path must be an actual socket file, readable and writable by its owner only (mode
  // 0600).
  struct stat st {};
  QCOMPARE(lstat(QFile::encodeName(slot.SlotPath()).constData(), &st), 0);
  QVERIFY(S_ISSOCK(st.st_mode));
  QCOMPARE(st.st_mode & 0777, 0600u);

  // Carries the slot's own user and computer names, so the delivered message also passes the quit
  // rule checked below.
  QVERIFY(SendSlotMessage(slot.SlotPath(), Message(slot.localUserName, slot.localComputerName,
                                                   QStringLiteral("QUIT"))));
  QVERIFY(SendSlotMessage(slot.SlotPath(), "message\r\nx\r\ny\r\nquit"));  // dropped
  // The header is valid, but kMaxMessageBytes bytes of 'q' plus the header exceed the limit, so
  // this one must be discarded.
  QVERIFY(SendSlotMessage(slot.SlotPath(), QByteArray("Message\r\nx\r\ny\r\n") +
                                               QByteArray(TTWMailSlot::kMaxMessageBytes, 'q')));
  QTRY_COMPARE_WITH_TIMEOUT(got.size(), size_t{1}, 60000);  // the timer polls
  QCOMPARE(got[0].user, slot.localUserName);
  // The delivered text ends with a CRLF even though "QUIT" was sent without one.
  QCOMPARE(got[0].text, QStringLiteral("QUIT\r\n"));
  QVERIFY(IsQuitMessage({got[0].computer, got[0].user, got[0].text}, slot.localUserName,
                        slot.localComputerName));
  QCOMPARE(slot.Poll(), 0);  // the oversized and the malformed one are gone

  // Deactivating removes the socket file, so no leftover remains for a later activation to meet.
  slot.SetActive(false);
  QVERIFY(!QFile::exists(slot.SlotPath()));
}

void MailslotTest::otherUserDropped() {
  // Switching the sender to user 65534 with setpriv needs root.
  if (geteuid() != 0) QSKIP("another user's sender needs root");
  QTemporaryDir dir;
  TTWMailSlot slot(nullptr, dir.path());
  slot.SetCheckInterval(10000);  // polled by hand below
  QVERIFY(slot.SetMailBox(QStringLiteral("TWLZV111")));
  int handed = 0;
  slot.OnNewMessage = [&](TTWMailSlot*, const QString&, const QString&, const QString&) {
    ++handed;
  };
  slot.SetActive(true);
  QVERIFY(slot.Active());
  // Nothing is queued yet, so the count of one below can come only from the script's datagrams.
  QCOMPARE(slot.Poll(), 0);
  // The socket is reached through an inherited descriptor (the folder is closed to others);
  // the datagram itself is sent by user 65534, with this user's name written in it.
  const QByteArray text =
      Message(slot.localUserName, slot.localComputerName, QStringLiteral("quit"));
  // The script connects as this user and hands the connected descriptor to a child that setpriv
  // runs as user 65534 with no groups; the child sends M. The parent then sends M itself. Both
  // datagrams carry the same text naming this user, so only the real sender differs, and the count
  // of one below shows the slot judges by who sent, not by the name written in the text.
  const QString script = QStringLiteral(
      "import os,socket,subprocess,sys\n"
      "s=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM)\n"
      "s.connect(sys.argv[1])\n"
      "child='import os,socket;socket.socket(fileno=%d).send(os.environb[b\"M\"])'%s.fileno()\n"
      "subprocess.run(['setpriv','--reuid=65534','--regid=65534','--clear-groups',"
      "'/usr/bin/python3','-c',child],pass_fds=[s.fileno()],check=True)\n"
      "s.send(os.environb[b'M'])\n");  // and once as this user, to show the path works
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The message travels in the environment variable M, which the script reads as bytes, so its
  // CRLFs need no quoting on the command line.
  env.insert(QStringLiteral("M"), QString::fromUtf8(text));
  p.setProcessEnvironment(env);
  p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script, slot.SlotPath()});
  // With check=True a failing setpriv or child makes the script exit non-zero, and its stderr
  // becomes the failure text.
  QVERIFY(p.waitForFinished(60000));
  QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
  // Two datagrams were queued and one is delivered: the other user's was dropped.
  QCOMPARE(slot.Poll(), 1);
  QCOMPARE(handed, 1);
}

void MailslotTest::staleSocketRecoveredLiveOneKept() {
  QTemporaryDir dir;
  // The socket path is built by hand as the folder, "/mailslot-" and the box name: the place the
  // slot itself binds.
  const QString path = dir.path() + QStringLiteral("/mailslot-TWLZV111");
  {
    // A socket file whose owner is gone, as a crashed run leaves it.
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copying at most one byte less than sun_path keeps the zeroed last byte as the terminator.
    std::strncpy(a.sun_path, QFile::encodeName(path).constData(), sizeof(a.sun_path) - 1);
    QCOMPARE(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    close(fd);
  }
  QVERIFY(QFile::exists(path));
  TTWMailSlot first(nullptr, dir.path());
  first.SetMailBox(QStringLiteral("TWLZV111"));
  // The first slot must take over the leftover file; otherwise Active() would be false here.
  first.SetActive(true);
  QVERIFY(first.Active());
  // A second copy finds a live slot and stays silent; the first keeps its socket.
  TTWMailSlot second(nullptr, dir.path());
  second.SetMailBox(QStringLiteral("TWLZV111"));
  // The second stays inactive because the socket at the path still has a live receiver.
  second.SetActive(true);
  QVERIFY(!second.Active());
  int handed = 0;
  first.OnNewMessage = [&](TTWMailSlot*, const QString&, const QString&, const QString&) {
    ++handed;
  };
  // A send after the second copy's failed start still reaches the first, so the second neither
  // removed nor replaced its socket.
  QVERIFY(SendSlotMessage(path,
                          Message(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"))));
  QCOMPARE(first.Poll(), 1);
}

void MailslotTest::mailBoxNameAndPollInterval() {
  QTemporaryDir dir;
  TTWMailSlot slot(nullptr, dir.path());
  QStringList warnings;
  slot.warn = [&](const QString& w) { warnings << w; };
  QVERIFY(slot.SetMailBox(QStringLiteral("TWLZV111")));
  // Nine characters are refused with a warning, and the earlier name stays in place.
  QVERIFY(!slot.SetMailBox(QStringLiteral("TWLZV1111")));
  QCOMPARE(slot.MailBox(), QStringLiteral("TWLZV111"));
  QCOMPARE(warnings,
           QStringList{QStringLiteral("MailBox name cannot be greater than 8 characters long.")});
  // A name with a path in it is either refused or at least leaves the slot inactive; both outcomes
  // pass.
  QVERIFY(!slot.SetMailBox(QStringLiteral("../x")) || !slot.Active());

  // 2500 ms is counted in whole seconds: a message sent after the first poll waits for
  // the third tick (about 3 s), not 2.5 s.
  slot.SetMailBox(QStringLiteral("TWLZV111"));
  slot.SetCheckInterval(2500);
  int handed = 0;
  slot.OnNewMessage = [&](TTWMailSlot*, const QString&, const QString&, const QString&) {
    ++handed;
  };
  slot.SetActive(true);
  QElapsedTimer t;
  t.start();
  QVERIFY(SendSlotMessage(slot.SlotPath(),
                          Message(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"))));
  QTRY_COMPARE_WITH_TIMEOUT(handed, 1, 60000);
  // 2700 ms lies between 2.5 s and 3 s, so this fails if the interval were used without rounding
  // up to whole seconds.
  QVERIFY2(t.elapsed() >= 2700, qPrintable(QString::number(t.elapsed())));
}

// RegisterApp stores four keys under Center/<name>/; here the name matches the last component of
// the location.
void MailslotTest::applicationList() {
  QTemporaryDir dir;
  const vesp::platform::KvStore store(dir.path().toStdString());
  QVERIFY(TTarnwillowRegisterer::RegisterApp(store, QStringLiteral("/opt/vesp/TWLZuvo"),
                                             QStringLiteral("TWLZV1"), QString()));
  QCOMPARE(QString::fromStdString(*store.Read("Center/TWLZuvo/Appname")),
           QStringLiteral("TWLZuvo"));
  QCOMPARE(QString::fromStdString(*store.Read("Center/TWLZuvo/Location")),
           QStringLiteral("/opt/vesp/TWLZuvo"));
  QCOMPARE(QString::fromStdString(*store.Read("Center/TWLZuvo/Mutex")), QStringLiteral("TWLZV1"));
  // An empty parameter is stored as an empty value, not left out.
  QCOMPARE(QString::fromStdString(*store.Read("Center/TWLZuvo/Param")), QString());
  // Another application without "Param", and an incomplete one.
  QVERIFY(store.Write("Center/Other/Appname", "Other"));
  QVERIFY(store.Write("Center/Other/Mutex", "OM"));
  QVERIFY(store.Write("Center/Other/Location", "/x/Other"));
  QVERIFY(store.Write("Center/Broken/Appname", "Broken"));
  // Reading the list skips "Broken", which has only an Appname. Entries come sorted by name (Other
  // before TWLZuvo) with the three lists aligned by index, and the missing Param reads as "###".
  const TTarnwillowRegisterer list(store);
  QCOMPARE(list.appNames, (QStringList{QStringLiteral("Other"), QStringLiteral("TWLZuvo")}));
  QCOMPARE(list.parameters, (QStringList{QStringLiteral("###"), QString()}));
  QCOMPARE(list.mutexNames, (QStringList{QStringLiteral("OM"), QStringLiteral("TWLZV1")}));
  // A store over a folder that does not exist yields an empty list rather than an error.
  const TTarnwillowRegisterer empty(
      vesp::platform::KvStore((dir.path() + QStringLiteral("/none")).toStdString()));
  QVERIFY(empty.appNames.isEmpty());
}

// Only a core application is created; the slot's timer still fires because the QTRY waits spin the
// event loop.
QTEST_GUILESS_MAIN(MailslotTest)
#include "mailslot_test.moc"
