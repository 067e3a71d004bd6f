// The window-side commands of the FTP upload, the USB copy and the update check, driven
// with a scripted prompter: the texts shown, the single plain-FTP question and its
// default, the busy flag, the timer of the silent check.
#include "browser/model/engines/TWLFlatEngine.h"
#include "browser/model/session/LogBook.h"
#include "browser/testing/HelperProcess.h"
#include "browser/testing/ScriptedPrompter.h"
#include "browser/ui/commands/FtpCommands.h"
#include "browser/ui/commands/PortableCommands.h"
#include "browser/ui/commands/UpdateCommands.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace vesp::browser;
using vesp::browser::testing::ScriptedPrompter;

namespace {

// The members are built in the order they are declared, so the engine, prompter and log already
// exist when the session is given references to them; reordering the fields would hand the session
// objects that have not been built yet.
struct Window {
  TTWLFlatEngine engine{"/nonexistent/none.so"};
  ScriptedPrompter prompter;
  LogBook log;
  TBrowserSession session{engine, prompter, log};
  QStringList lines;
  // Each log call becomes one "title|text|colour" string, so a test can compare whole log lines,
  // including the colour constant. The lambda captures this, so the Window must outlive any
  // command object holding it; each test declares the Window before its command objects.
  std::function<void(const QString&, const QString&, uint32_t)> Logger() {
    return [this](const QString& title, const QString& text, uint32_t colour) {
      lines << QStringLiteral("%1|%2|%3").arg(title, text).arg(colour);
    };
  }
};

}  // namespace

// Each private slot is one test case; QtTest runs them in the order they are declared.
class WindowCommandsTest : public QObject {
  Q_OBJECT
 private slots:
  void ftpNeedsPasswordAndAsksOnceForPlain();
  void ftpCheckRunsOnWorkerAndStops();
  void ftpRefusedRenameAndQuit();
  void ftpLocalFileDialog();
  void usbCopyLogs();
  void updateTimerAndSilence();
};

// Three uploads and one connection test against a helper FTP server that requires the password
// "pw" and offers no TLS. Each run takes one queued password from the prompter and, where queued,
// one message answer.
void WindowCommandsTest::ftpNeedsPasswordAndAsksOnceForPlain() {
  QTemporaryDir root, local;
  QProcess server;
  server.start(QStringLiteral("/usr/bin/python3"),
               {QString::fromUtf8(VESP_FTP_SERVER), root.path(), QStringLiteral("--password"),
                QStringLiteral("pw")});
  // The helper reports its listening port on its first output line; a port of zero or a non-number
  // means the server did not come up.
  const int port = testing::FirstLine(server).toInt();
  QVERIFY(port > 0);

  Window w;
  TFtpCommands ftp(w.prompter, w.session);
  // The remote folder is written with backslashes, "\sich\erung", yet the upload lands at
  // root/sich/erung/c.twly (checked below), so the backslashes act as folder separators.
  QLineEdit address(QStringLiteral("127.0.0.1:%1").arg(port)), user(QStringLiteral("anna")),
      file(local.path() + QStringLiteral("/c.twly")), remote(QStringLiteral("\\sich\\erung"));
  QCheckBox passive;
  passive.setChecked(true);
  QProgressBar bar, circle;
  ftp.edtFTPAdress = &address;
  ftp.edtFTPUser = &user;
  ftp.edtFTPLocalFile = &file;
  ftp.edtRemoteDir = &remote;
  ftp.cbPassiv = &passive;
  ftp.prgBarFTP = &bar;
  ftp.circi = &circle;
  ftp.log = w.Logger();
  QFile f(file.text());
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(100000, 'c'));
  f.close();

  // No password: the one error box.
  ftp.acFTPUploadExecute();
  QCOMPARE(w.prompter.MessageTexts(),
           QStringList{QStringLiteral("Sie haben kein Passwort für den FTP Zugang angegeben")});
  QVERIFY(!w.session.State().uploading);

  // The server has no TLS: asked once, the default answer (No) sends nothing.
  w.prompter.messages.clear();
  // No message answer is queued, so the plain-FTP question takes its default. The checks show it
  // is a Yes/No box whose default is No, the log ends with "Put failed" in blue, and the server
  // root stays empty.
  w.prompter.passwords.push_back(QStringLiteral("pw"));
  ftp.acFTPUploadExecute();
  QCOMPARE(w.prompter.messages.size(), size_t{1});
  QCOMPARE(w.prompter.messages[0].buttons, MessageButtons::YesNo);
  QVERIFY(w.prompter.messages[0].defaultNo);
  QVERIFY(!w.session.State().uploading);
  QCOMPARE(w.lines.last(), QStringLiteral("FTP Status|Put failed|%1").arg(kLogBlue));
  QVERIFY(QDir(root.path()).isEmpty());

  // Yes: the folders are made and the file arrives under its own name.
  w.prompter.messages.clear();
  w.prompter.passwords.push_back(QStringLiteral("pw"));
  w.prompter.messageAnswers.push_back(MessageAnswer::Yes);
  ftp.acFTPUploadExecute();
  QCOMPARE(w.prompter.messages.size(), size_t{1});
  // The upload runs in the background; the uploading flag is polled for up to 60 s.
  QTRY_VERIFY_WITH_TIMEOUT(!w.session.State().uploading, 60000);
  QVERIFY2(w.lines.last().startsWith(QStringLiteral("FTP Status|Finished ok.|")),
           qPrintable(w.lines.join(QLatin1Char('\n'))));
  // 100000 bytes were written locally, so the size match shows the whole file arrived under its
  // own name.
  QCOMPARE(QFileInfo(root.path() + QStringLiteral("/sich/erung/c.twly")).size(), 100000);
  QVERIFY(bar.isHidden());
  // No log line may contain the login command with the password in it.
  for (const QString& l : w.lines) QVERIFY(!l.contains(QStringLiteral("PASS pw")));

  // The connection test on a server without TLS, declined: the failure box.
  w.prompter.messages.clear();
  w.prompter.passwords.push_back(QStringLiteral("pw"));
  // No answer is queued, so the plain-FTP question is declined again and the test ends with the
  // failure box, whose text carries a CR LF line break.
  ftp.acFTPCheckExecute();
  QCOMPARE(
      w.prompter.MessageTexts().last(),
      QStringLiteral(
          "Verbindung zum FTP Server mit diesen Daten nicht möglich!\r\nSiehe Log für Details."));
  testing::EndHelper(server);
}

// The check is called synchronously, yet ticks must reach at least 10. That only happens if the
// call runs the window's event loop while it waits.
void WindowCommandsTest::ftpCheckRunsOnWorkerAndStops() {
  // A server that takes the connection and never greets: the test waits in its box, the
  // window keeps running its events, and "Abbruch" ends it at once without a verdict.
  QTcpServer silent;
  QVERIFY(silent.listen(QHostAddress::LocalHost));
  Window w;
  TFtpCommands ftp(w.prompter, w.session);
  QLineEdit address(QStringLiteral("127.0.0.1:%1").arg(silent.serverPort())),
      user(QStringLiteral("anna"));
  QCheckBox passive;
  ftp.edtFTPAdress = &address;
  ftp.edtFTPUser = &user;
  ftp.cbPassiv = &passive;
  ftp.log = w.Logger();
  w.prompter.passwords.push_back(QStringLiteral("pw"));
  int ticks = 0;
  QString boxText, cancelText;
  QTimer ticker;
  connect(&ticker, &QTimer::timeout, [&] {
    ++ticks;
    // WaitBox may still be null on an early tick, so the box is read only on the tenth tick (about
    // 500 ms at 50 ms per tick) and only if it exists. A single push button is expected, and
    // clicking it is the cancel.
    if (ticks == 10 && ftp.WaitBox()) {
      boxText = ftp.WaitBox()->labelText();
      const auto buttons = ftp.WaitBox()->findChildren<QPushButton*>();
      if (buttons.size() == 1) {
        cancelText = buttons[0]->text();
        buttons[0]->click();
      }
    }
  });
  ticker.start(50);
  QElapsedTimer clock;
  clock.start();
  ftp.acFTPCheckExecute();
  // Finishing well under 8 s shows the cancel ended the wait at once, not a timeout on the silent
  // server.
  QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
  QVERIFY(ticks >= 10);  // the window thread ran while the test waited
  QCOMPARE(boxText, QStringLiteral("Prüft FTP Verbindung"));
  QCOMPARE(cancelText, QStringLiteral("Abbruch"));
  QVERIFY(!ftp.WaitBox());
  // The cancelled check shows no verdict box, so no message reaches the prompter.
  QVERIFY(w.prompter.messages.empty());
}

// What the log says when the server refuses the rename (the upload did not land, the
// whole ".part" stays and is named) or the closing of the session (the file is in place).
void WindowCommandsTest::ftpRefusedRenameAndQuit() {
  // Each case starts its own helper with a different refused command, gives the expected last log
  // lines, and names the single file expected on the server.
  const struct {
    QString refuse;
    QStringList last;  // the log's last lines
    QString remoteFile;
  } cases[] = {
      {QStringLiteral("RNTO"),
       {QStringLiteral("FTP Status|Put failed|%1").arg(kLogBlue),
        QStringLiteral("FTP Status|Die Datei wurde vollständig übertragen, aber nicht "
                       "umbenannt; sie liegt als \"/sich/c&amp;d.twly.part\" auf dem Server.|%1")
            .arg(kLogRed)},
       QStringLiteral("/sich/c&d.twly.part")},
      {QStringLiteral("QUIT"),
       {QStringLiteral("FTP Status|Quit failed|%1").arg(kLogBlue)},
       QStringLiteral("/sich/c&d.twly")},
  };
  for (const auto& c : cases) {
    QTemporaryDir root, local;
    QProcess server;
    server.start(QStringLiteral("/usr/bin/python3"),
                 {QString::fromUtf8(VESP_FTP_SERVER), root.path(), QStringLiteral("--password"),
                  QStringLiteral("pw"), QStringLiteral("--refuse"), c.refuse});
    QVERIFY(server.waitForStarted(10000));
    // The helper gets up to 100 polls of 100 ms, about 10 s, to print its port line.
    for (int i = 0; i < 100 && !server.canReadLine(); ++i) server.waitForReadyRead(100);
    const int port = server.readLine().trimmed().toInt();
    QVERIFY(port > 0);

    Window w;
    TFtpCommands ftp(w.prompter, w.session);
    QLineEdit address(QStringLiteral("127.0.0.1:%1").arg(port)), user(QStringLiteral("anna")),
        file(local.path() + QStringLiteral("/c&d.twly")), remote(QStringLiteral("sich"));
    QCheckBox passive;
    passive.setChecked(true);
    QProgressBar bar, circle;
    ftp.edtFTPAdress = &address;
    ftp.edtFTPUser = &user;
    ftp.edtFTPLocalFile = &file;
    ftp.edtRemoteDir = &remote;
    ftp.cbPassiv = &passive;
    ftp.prgBarFTP = &bar;
    ftp.circi = &circle;
    ftp.log = w.Logger();
    QFile f(file.text());
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(50000, 'r'));
    f.close();
    w.prompter.passwords.push_back(QStringLiteral("pw"));
    // The queued Yes accepts plain FTP on this server.
    w.prompter.messageAnswers.push_back(MessageAnswer::Yes);  // plain FTP on this server
    ftp.acFTPUploadExecute();
    QTRY_VERIFY_WITH_TIMEOUT(!w.session.State().uploading, 20000);
    // Only the last c.last.size() log lines are compared: two for a refused RNTO, one for a
    // refused QUIT.
    QCOMPARE(w.lines.mid(w.lines.size() - c.last.size()), c.last);
    QCOMPARE(QFileInfo(root.path() + c.remoteFile).size(), 50000);
    // Exactly one file in /sich: a refused RNTO leaves only the ".part", and a refused QUIT leaves
    // only the final name.
    QCOMPARE(QDir(root.path() + QStringLiteral("/sich")).entryList(QDir::Files).size(), 1);
    // The helper is killed every round, because the next case needs a server started with a
    // different refusal.
    server.kill();
    server.waitForFinished(5000);
  }
}

void WindowCommandsTest::ftpLocalFileDialog() {
  // The static factory takes a null parent, and the dialog is only inspected, never shown.
  const std::unique_ptr<QFileDialog> d = TFtpCommands::MakeLocalFileDialog(nullptr);
  QCOMPARE(d->windowTitle(), QStringLiteral("Tarnwillow Vesp Laufwerk wählen"));
  QCOMPARE(d->defaultSuffix(), QStringLiteral("twly"));
  QCOMPARE(d->nameFilters(), (QStringList{QStringLiteral("Vesp Laufwerk (*.twly)"),
                                          QStringLiteral("Alle Dateien (*.*)")}));
  QCOMPARE(d->fileMode(), QFileDialog::ExistingFile);
}

void WindowCommandsTest::usbCopyLogs() {
  QTemporaryDir dir;
  const QString prog = dir.path() + QStringLiteral("/prog/");
  QDir().mkpath(prog);
  QFile p(prog + QStringLiteral("TWLZuvo"));
  QVERIFY(p.open(QIODevice::WriteOnly));
  p.write("program");
  p.close();
  Window w;
  // The settings file given here, none.xml, does not exist, and the two trailing members are left
  // empty; the fourth is the settings source, which the second object below fills in.
  TPortableCommands usb(
      w.prompter, w.session,
      {prog + QStringLiteral("TWLZuvo"), prog, dir.path() + QStringLiteral("/none.xml"), {}, {}});
  usb.log = w.Logger();
  // No folder is queued, so the folder dialog counts as cancelled and the log ends with a red
  // "abgebrochen".
  usb.acCreateUSBExecute();  // the folder dialog is cancelled
  QTRY_VERIFY_WITH_TIMEOUT(!w.session.State().busy, 60000);
  QCOMPARE(w.lines.last(), QStringLiteral("USB|Installation abgebrochen|%1").arg(kLogRed));
  QDir().mkpath(dir.path() + QStringLiteral("/stick"));
  // No settings file and no settings to write: a copy without one would start as an
  // installation, so it fails.
  w.prompter.folders.push_back(dir.path() + QStringLiteral("/stick"));
  usb.acCreateUSBExecute();
  // Waiting for the log to reach two lines ensures the line checked belongs to this run and not to
  // the cancelled one.
  QTRY_VERIFY_WITH_TIMEOUT(w.lines.size() == 2 && !w.session.State().busy, 60000);
  QVERIFY(w.lines.last().startsWith(QStringLiteral("USB|Installation fehlgeschlagen")));
  QVERIFY(!QFile::exists(dir.path() + QStringLiteral("/stick/VespZuvo.xml")));
  // This object's fourth member builds a settings document with Delete=2, which must come out in
  // stick/VespZuvo.xml after the copy.
  TPortableCommands withSettings(w.prompter, w.session,
                                 {prog + QStringLiteral("TWLZuvo"),
                                  prog,
                                  dir.path() + QStringLiteral("/none.xml"),
                                  [] {
                                    SettingsDocument doc;
                                    doc.MakeEmpty();
                                    doc.Set(QStringLiteral("Delete"), QStringLiteral("2"));
                                    return doc;
                                  },
                                  {}});
  withSettings.log = w.Logger();
  w.prompter.folders.push_back(dir.path() + QStringLiteral("/stick"));
  withSettings.acCreateUSBExecute();
  QTRY_VERIFY_WITH_TIMEOUT(w.lines.size() == 3 && !w.session.State().busy, 60000);
  QCOMPARE(w.lines.last(),
           QStringLiteral("USB|Installation erfolgreich durchgeführt|%1").arg(kLogGreen));
  QVERIFY(QFile::exists(dir.path() + QStringLiteral("/stick/TWLZuvo")));
  SettingsDocument written;
  QCOMPARE(written.Load(dir.path() + QStringLiteral("/stick/VespZuvo.xml")),
           SettingsDocument::LoadResult::Loaded);
  QCOMPARE(written.Get(QStringLiteral("Delete")), std::optional<QString>(QStringLiteral("2")));
  // Copying into the program's own folder fails, which makes the fourth log line a failure.
  w.prompter.folders.push_back(prog);  // the program's own folder
  usb.acCreateUSBExecute();
  QTRY_VERIFY_WITH_TIMEOUT(w.lines.size() == 4 && !w.session.State().busy, 60000);
  QVERIFY(w.lines.last().startsWith(QStringLiteral("USB|Installation fehlgeschlagen")));
}

void WindowCommandsTest::updateTimerAndSilence() {
  Window w;
  TUpdateCommands update(w.prompter, w.session);
  update.runningVersion = "6.0.0";
  // Port 1 on localhost has no listener, and the 2 s connect timeout keeps each failing check
  // short.
  update.trust.baseUrl = "https://127.0.0.1:1/files/vespzuvo/";  // nothing listens there
  update.trust.connectTimeoutSeconds = 2;
  update.log = w.Logger();
  // Busy ticks do not count; ten idle ones, then the check on the next, once.
  w.session.SetBusy(true);
  update.tmrCheckNewVersion->start();
  for (int i = 0; i < 5; ++i) update.tmrCheckNewVersionTimer();
  QCOMPARE(update.idleTicks, 0);
  w.session.SetBusy(false);
  for (int i = 0; i < 10; ++i) update.tmrCheckNewVersionTimer();
  QCOMPARE(update.idleTicks, 10);
  update.tmrCheckNewVersionTimer();
  QVERIFY(!update.tmrCheckNewVersion->isActive());
  QCOMPARE(update.idleTicks, 0);
  QVERIFY(w.prompter.messages.empty());  // the silent check keeps network errors to itself
  QVERIFY(!w.session.State().busy);
  // The same unreachable server, checked on demand, does report the connection error.
  update.acCheckForUpdateExecute();
  QCOMPARE(
      w.prompter.MessageTexts(),
      QStringList{QStringLiteral("Die Verbindung zum Server konnte nicht hergestellt werden")});
  // With portable set, the command on demand adds no second message.
  update.portable = true;
  update.acCheckForUpdateExecute();
  QCOMPARE(w.prompter.messages.size(), size_t{1});
  // Plain HTTP is never asked for, also not by a check on demand.
  update.portable = false;
  // With an http base URL, the result is the "no update" text rather than the connection error
  // seen over https.
  update.trust.baseUrl = "http://127.0.0.1:1/";
  update.CheckForUpdate(true);
  QCOMPARE(w.prompter.MessageTexts().last(),
           QStringLiteral("Kein Update vorhanden auf Server ..."));
}

// QTEST_MAIN creates the application the widgets need and runs every slot of the class.
QTEST_MAIN(WindowCommandsTest)
#include "window_commands_test.moc"
