// "Öffne Internet" and "Tool Laufwerk laden" against a lighttpd on 127.0.0.1 that the test
// starts with its own configuration: byte ranges, a folder behind a login, the tool drive.
#include "browser/testing/WrappedContainer.h"

#include "browser/testing/HelperProcess.h"

#include "browser/model/network/WebAddress.h"
#include "browser/model/session/FolderView.h"
#include "browser/model/volume/ToolDrive.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

using namespace vesp::browser;
using vesp::browser::testing::ScriptedPrompter;
using vesp::browser::testing::Bin;
using vesp::browser::testing::Run;

namespace {

int FreePort() {
  QTcpServer probe;
  return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

const QString kFailed = QStringLiteral(
    "Öffnen fehlgeschlagen!\r\nEntweder ist der Zugriff auf die Datei blockiert, \r\nder "
    "Dateiname (Internetadresse) ist nicht korrekt\r\noder die Datei hat ein nicht "
    "unterstütztes Format (z.B. Dateisystem NTFS).");

}  // namespace

class WebOpenTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    const QString lighttpd = QStandardPaths::findExecutable("lighttpd", {"/usr/sbin", "/usr/bin"});
    if (lighttpd.isEmpty()) QSKIP("needs lighttpd");
    for (const QString& need : {Bin() + "TWLRawEngine.so", Bin() + "twl_make_container"}) {
      if (!QFileInfo::exists(need)) QSKIP(qPrintable("needs " + need));
    }
    QVERIFY(work_.isValid());
    const QString site = work_.filePath("site");
    QDir().mkpath(site + "/zuvodrives");
    QDir().mkpath(site + "/geheim");
    const QString image = work_.filePath("plain.img");
    QVERIFY(Run("mkfs.fat", {"-C", "-n", "NETZ", image, "4096"}));
    QVERIFY(Run("mmd", {"-i", image, "::Werkzeuge"}));
    QFile note(work_.filePath("liesmich.txt"));
    QVERIFY(note.open(QIODevice::WriteOnly));
    note.write("hallo");
    note.close();
    QVERIFY(Run("mcopy", {"-i", image, note.fileName(), "::liesmich.txt"}));
    QVERIFY(testing::WrapImage(image, site + "/Netz.twly", {.password = "netz"}));
    QVERIFY(QFile::copy(site + "/Netz.twly", site + "/geheim/Netz.twly"));
    QVERIFY(testing::WrapImage(image, site + "/zuvodrives/tools.twl", {.password = "372"}));

    QFile users(work_.filePath("users"));
    QVERIFY(users.open(QIODevice::WriteOnly));
    users.write("leser:geheim1\n");
    users.close();
    port_ = FreePort();
    QVERIFY(port_ > 0);
    QFile conf(work_.filePath("lighttpd.conf"));
    QVERIFY(conf.open(QIODevice::WriteOnly));
    conf.write(QString("server.document-root = \"%1\"\n"
                       "server.bind = \"127.0.0.1\"\nserver.port = %2\n"
                       "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
                       "auth.backend = \"plain\"\nauth.backend.plain.userfile = \"%3\"\n"
                       "auth.require = (\"/geheim/\" => (\"method\" => \"basic\", \"realm\" => "
                       "\"v\", \"require\" => \"valid-user\"))\n"
                       "server.errorlog = \"%4\"\n")
                   .arg(site, QString::number(port_), users.fileName(), work_.filePath("error.log"))
                   .toUtf8());
    conf.close();
    server_.start(lighttpd, {"-D", "-f", conf.fileName()});
    QVERIFY(server_.waitForStarted(testing::kHelperWaitMs));
    // lighttpd says nothing once it listens: it is ready when its port takes a connection.
    bool up = false;
    for (const QDeadlineTimer deadline(testing::kHelperWaitMs);
         !up && !deadline.hasExpired() && server_.state() == QProcess::Running;) {
      QTcpSocket s;
      s.connectToHost(QHostAddress::LocalHost, quint16(port_));
      up = s.waitForConnected(1000);
      if (!up) QThread::msleep(50);
    }
    QVERIFY2(up, "lighttpd did not start");

    engine_ = std::make_unique<TTWLFlatEngine>((Bin() + "TWLRawEngine.so").toStdString());
    QVERIFY(engine_->IsLoaded());
  }

  void cleanupTestCase() {
    if (server_.state() != QProcess::NotRunning) {
      server_.terminate();
      if (!server_.waitForFinished(5000)) testing::EndHelper(server_);
    }
  }

  void userInfoIsRemovedFromShownAddresses_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("shown");
    QTest::newRow("user and password") << "http://u:p@host/x.twl"
                                       << "http://host/x.twl";
    QTest::newRow("user only") << "https://u@host:81/"
                               << "https://host:81/";
    QTest::newRow("no path") << "http://u:p@host"
                             << "http://host";
    QTest::newRow("@ in the path stays") << "http://host/a@b.twl"
                                         << "http://host/a@b.twl";
    QTest::newRow("@ in the password") << "http://u:p@x@host/y"
                                       << "http://host/y";
    QTest::newRow("? in the password") << "http://u:p?q@host/y"
                                       << "http://host/y";
    QTest::newRow("# in the password") << "http://u:p#q@host:8/y"
                                       << "http://host:8/y";
    QTest::newRow("? and # without a path") << "https://u:a#b?c@host"
                                            << "https://host";
    QTest::newRow("a file path") << "/home/u@x/a.twly"
                                 << "/home/u@x/a.twly";
  }
  void userInfoIsRemovedFromShownAddresses() {
    QFETCH(QString, address);
    QFETCH(QString, shown);
    QCOMPARE(RemoveUserInfo(address), shown);
  }

  void opensFromTheWebReadOnly() {
    ScriptedPrompter prompter;
    LogBook log;
    TBrowserSession session(*engine_, prompter, log);
    TFolderView& view = session.View();
    prompter.inputs = {Url("/Netz.twly")};
    prompter.passwords = {QString("netz")};
    session.acOpenInternetExecute();
    QVERIFY2(session.State().volumeOpen, qPrintable(prompter.MessageTexts().join('|')));
    QVERIFY(session.State().readOnly);
    QVERIFY(!session.State().localSource);
    QVERIFY(session.Status().labelHtml.contains(">WEB<"));
    QVERIFY(session.Status().labelHtml.contains(QString::fromUtf8("schreibgeschützt")));
    QCOMPARE(session.Status().containerName, QString("Netz.twly"));
    QCOMPARE(view.FRootNode()->text, QString("NETZ"));
    QStringList names;
    for (const auto& i : view.items) names << i.name;
    QCOMPARE(names, (QStringList{"Werkzeuge", "liesmich.txt"}));
    session.acUnmountExecute();
  }

  void credentialsReachTheServerButAreNeverShown() {
    ScriptedPrompter prompter;
    LogBook log;
    TBrowserSession session(*engine_, prompter, log);
    prompter.inputs = {Url("/geheim/Netz.twly", "leser:geheim1@")};
    prompter.passwords = {QString("netz")};
    session.acOpenInternetExecute();
    QVERIFY2(session.State().volumeOpen, qPrintable(prompter.MessageTexts().join('|')));
    QVERIFY(!prompter.passwordRequests.front().hintHtml.contains("geheim1"));
    const TStatusLine& status = session.Status();
    for (const QString& panel :
         {status.containerName, status.freeSpace, status.action, status.detail}) {
      QVERIFY(!panel.contains("geheim1"));
    }
    QVERIFY(!session.Status().labelHtml.contains("geheim1"));
    session.acUnmountExecute();

    // Without the login the server refuses, and the open fails with the general text.
    prompter.inputs = {Url("/geheim/Netz.twly")};
    prompter.passwords = {QString("netz")};
    session.acOpenInternetExecute();
    QVERIFY(!session.State().volumeOpen);
    QCOMPARE(prompter.MessageTexts(), QStringList{kFailed});
    // An address that ends on the credentials shows no part of them in the hint.
    prompter.messages.clear();
    prompter.inputs = {QString("http://leser:geheim1@127.0.0.1:%1").arg(port_)};
    prompter.passwords = {std::nullopt};
    session.acOpenInternetExecute();
    QVERIFY(!prompter.passwordRequests.back().hintHtml.contains("geheim1"));
  }

  void toolDriveOpensWithItsPassword() {
    ScriptedPrompter prompter;
    LogBook log;
    TBrowserSession session(*engine_, prompter, log);
    TToolDriveLoader loader(session, *engine_, prompter);
    loader.settings.address = Url("/zuvodrives/tools.twl");
    bool opened = false;
    loader.opened = [&] { opened = true; };
    prompter.messageAnswers = {MessageAnswer::Ok};
    loader.acLoadToolsExecute();
    QVERIFY2(session.State().volumeOpen, qPrintable(prompter.MessageTexts().join('|')));
    QVERIFY(opened && session.State().readOnly);
    QCOMPARE(prompter.MessageTexts(),
             QStringList{"Stellen Sie bitte sicher, dass Verbindung zum Internet besteht!"});
    QCOMPARE(session.State().containerPath, loader.settings.address);
    QCOMPARE(session.Status().containerName, QString("tools.twl"));
    QVERIFY(session.Status().labelHtml.contains(">WEB<"));
    QVERIFY(session.FContainerPassword.empty());

    // Open again: the open drive is closed first, and the wipe is waited for.
    prompter.messages.clear();
    int waits = 0;
    loader.waitForWipe = [&](std::function<void(bool)> then) {
      ++waits;
      then(true);
    };
    prompter.messageAnswers = {MessageAnswer::Ok, MessageAnswer::Yes};
    loader.acLoadToolsExecute();
    QCOMPARE(waits, 1);
    QVERIFY(session.State().volumeOpen);
    QCOMPARE(prompter.messages.size(), size_t(2));
    QVERIFY(prompter.messages[1].text.startsWith("Das aktuell geöffnete Laufwerk muss zunächst"));

    // No: the open drive stays.
    prompter.messageAnswers = {MessageAnswer::Ok, MessageAnswer::No};
    const TWLVolumeHandle before = session.State().volume;
    loader.acLoadToolsExecute();
    QCOMPARE(session.State().volume, before);
    session.acUnmountExecute();

    // Nothing while an upload runs.
    prompter.messages.clear();
    session.BeginUpload();
    loader.acLoadToolsExecute();
    QVERIFY(prompter.messages.empty());
    session.EndUpload();

    // A wrong password setting and a missing drive.
    loader.settings.password = "999";
    prompter.messageAnswers = {MessageAnswer::Ok};
    loader.acLoadToolsExecute();
    QVERIFY(!session.State().volumeOpen);
    QCOMPARE(prompter.messages.back().text, QString("Das angegebene Passwort ist nicht korrekt!"));
    loader.settings.address = Url("/zuvodrives/fehlt.twl");
    loader.settings.password = "372";
    prompter.messageAnswers = {MessageAnswer::Ok};
    loader.acLoadToolsExecute();
    QVERIFY(!session.State().volumeOpen);
    QCOMPARE(prompter.messages.back().text, kFailed);
    QVERIFY(prompter.messages.back().withoutOwner);
    QVERIFY(session.State().containerPath.isEmpty());
  }

  void toolDriveSettingsFallBackToTheirDefaults() {
    SettingsDocument doc;
    doc.MakeEmpty();
    ToolDriveSettings s = ReadToolDriveSettings(doc);
    QVERIFY(s.address.startsWith("https://"));
    QVERIFY(s.address.endsWith("/zuvodrives/tools.twl"));
    QCOMPARE(s.password, QString("372"));
    doc.Set("ToolDriveAddress", "kein Link");
    doc.Set("ToolDrivePassword", "12a");
    QCOMPARE(ReadToolDriveSettings(doc).address, s.address);
    QCOMPARE(ReadToolDriveSettings(doc).password, QString("372"));
    s.address = "http://127.0.0.1/t.twl";
    s.password = "123";
    WriteToolDriveSettings(s, doc);
    QCOMPARE(ReadToolDriveSettings(doc).address, s.address);
    QCOMPARE(ReadToolDriveSettings(doc).password, QString("123"));
  }

 private:
  QString Url(const QString& path, const QString& userInfo = QString()) const {
    return "http://" + userInfo + "127.0.0.1:" + QString::number(port_) + path;
  }

  QTemporaryDir work_;
  QProcess server_;
  int port_ = 0;
  std::unique_ptr<TTWLFlatEngine> engine_;
};

QTEST_GUILESS_MAIN(WebOpenTest)
#include "web_open_test.moc"
