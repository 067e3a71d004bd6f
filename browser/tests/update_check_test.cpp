// The update check against a loopback HTTPS server started here, with a test CA, server
// certificate and Ed25519 signing key made by openssl here: a good update, a tampered
// control file, a rollback, a file that does not match its hash, foreign names, a stall, a
// trickle, a file that cannot be placed; and the update wizard stepped through offscreen.
#include "browser/model/network/UpdateCheck.h"
#include "browser/ui/commands/UpdateWizard.h"
#include "platform/runtime_dir.h"

#include <QAbstractButton>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QProgressBar>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "browser/testing/HelperProcess.h"

using namespace vesp::browser;

namespace {

// Runs openssl and returns false on a timeout or a nonzero exit, logging the command and its
// stderr. Standard output is handed back only on success.
bool Openssl(const QStringList& args, QByteArray* out = nullptr) {
  QProcess p;
  p.start(QStringLiteral("openssl"), args);
  if (!p.waitForFinished(testing::kHelperWaitMs) || p.exitCode() != 0) {
    qWarning("openssl %s: %s", qPrintable(args.join(QLatin1Char(' '))),
             p.readAllStandardError().constData());
    return false;
  }
  if (out) *out = p.readAllStandardOutput();
  return true;
}

// Creates the parent folders first. The result is true only when every byte was written.
bool Put(const QString& file, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(file).absolutePath());
  QFile f(file);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray Get(const QString& file) {
  QFile f(file);
  // A missing file reads as "<missing>", so a QCOMPARE failure shows the cause instead of an empty
  // value.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Returns the SHA-256 digest of the bytes as 64 lowercase hex characters, the form a control
// file's file lines carry.
QByteArray Hex(const QByteArray& bytes) {
  const Sha256 h = Sha256Of(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
  return QByteArray(reinterpret_cast<const char*>(h.data()), 32).toHex();
}

struct Server {
  QProcess process;
  int port = 0;
  // The helper script prints its listening port as its first output line. A positive number means
  // it started.
  bool Start(const QStringList& args) {
    process.start(QStringLiteral("/usr/bin/python3"),
                  QStringList{QString::fromUtf8(VESP_UPDATE_SERVER)} + args);
    port = testing::FirstLine(process).toInt();
    return port > 0;
  }
  // Ends the helper process when the Server goes out of scope, including when a test returns early
  // on a failed check.
  ~Server() { testing::EndHelper(process); }
};

}  // namespace

class UpdateCheckTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void controlFileRules();
  void goodUpdateInstalled();
  void tamperedAndRollbackRefused();
  void wrongFileNotInstalled();
  void plainHttpAndUntrustedServerRefused();
  void stallEndsInTime();
  void trickleEndsInTime();
  void unplaceableFileLeavesOldProgram();
  void wizardPagesInstallAndRestart();
  void wizardCancelInstallsNothing();
  void wizardFailedFileKeepsOldProgram();

 private:
  QByteArray Control(const QByteArray& version,
                     const std::vector<std::pair<QByteArray, QByteArray>>& files);
  bool Publish(const QByteArray& control, bool tamper = false);
  UpdateTrust Trust() const;
  UpdateTrust TrustOf(const Server& server) const;
  bool StartMetered(Server& server, int rate);

  // keys_ holds the CA, the server certificate and key, and the signing key. site_ is the folder
  // the HTTPS helper serves.
  QTemporaryDir keys_, site_;
  // key_ holds the raw 32-byte public key of the test signing key. Every trust built here verifies
  // signatures against it.
  Ed25519PublicKey key_{};
  // The shared server is started once in initTestCase. Tests that need a stalling or slowed server
  // start their own.
  Server server_;
};

void UpdateCheckTest::initTestCase() {
  const QString k = keys_.path() + QLatin1Char('/');
  // The throwaway CA certificate is valid for two days. Trust() points at it through caFile.
  QVERIFY(Openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                   QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-keyout"), k + QStringLiteral("ca.key"), QStringLiteral("-out"),
                   k + QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                   QStringLiteral("-subj"), QStringLiteral("/CN=Vesp Test CA")}));
  QVERIFY(Openssl({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                   QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                   k + QStringLiteral("server.key"), QStringLiteral("-out"),
                   k + QStringLiteral("server.csr"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=127.0.0.1")}));
  QVERIFY(Put(k + QStringLiteral("ext.cnf"), "subjectAltName=IP:127.0.0.1\n"));
  QVERIFY(Openssl(
      {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
       k + QStringLiteral("server.csr"), QStringLiteral("-CA"), k + QStringLiteral("ca.pem"),
       QStringLiteral("-CAkey"), k + QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
       QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"),
       k + QStringLiteral("ext.cnf"), QStringLiteral("-out"), k + QStringLiteral("server.pem")}));
  QVERIFY(
      Openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("ed25519"),
               QStringLiteral("-out"), k + QStringLiteral("sign.key")}));
  QByteArray der;
  // Exports the public half of the Ed25519 signing key in DER form.
  QVERIFY(Openssl({QStringLiteral("pkey"), QStringLiteral("-in"), k + QStringLiteral("sign.key"),
                   QStringLiteral("-pubout"), QStringLiteral("-outform"), QStringLiteral("DER")},
                  &der));
  QVERIFY(der.size() >= 32);
  // In the DER-encoded public key, the raw 32-byte Ed25519 key comes last.
  std::memcpy(key_.data(), der.constData() + der.size() - 32, 32);
  // The test key must differ from the built-in key. Otherwise the built-in-key refusal in
  // tamperedAndRollbackRefused would prove nothing.
  QVERIFY(key_ != kUpdatePublicKey);
  QVERIFY(server_.Start(
      {site_.path(), k + QStringLiteral("server.pem"), k + QStringLiteral("server.key")}));
}

UpdateTrust UpdateCheckTest::Trust() const { return TrustOf(server_); }

// Passes --rate to the helper to slow its sending. The trickle test uses 10 bytes a second, and
// the cancel test uses 100000.
bool UpdateCheckTest::StartMetered(Server& server, int rate) {
  return server.Start({site_.path(), keys_.path() + QStringLiteral("/server.pem"),
                       keys_.path() + QStringLiteral("/server.key"), QStringLiteral("--rate"),
                       QString::number(rate)});
}

// Short limits keep the failure tests quick: 5 s to connect, 3 s without data, 20 s in all. The
// stall test's 15 s bound relies on the stall limit being reached first.
UpdateTrust UpdateCheckTest::TrustOf(const Server& server) const {
  UpdateTrust t;
  t.baseUrl = "https://127.0.0.1:" + std::to_string(server.port) + "/files/vespzuvo/";
  t.publicKey = key_;
  t.caFile = (keys_.path() + QStringLiteral("/ca.pem")).toStdString();
  t.connectTimeoutSeconds = 5;
  t.stallSeconds = 3;
  t.totalSeconds = 20;
  return t;
}

// Builds the control file with CRLF line ends. Each file gets a line of the form "file=<name>
// <size> <sha256 hex>": one byte "p" under TWLZuvo becomes "file=TWLZuvo 1 " followed by its 64
// hex digits.
QByteArray UpdateCheckTest::Control(const QByteArray& version,
                                    const std::vector<std::pair<QByteArray, QByteArray>>& files) {
  QByteArray c =
      "[update]\r\nsignature=Tarnwillow\r\nversion=" + version + "\r\ndate=16/12/2026\r\n";
  for (const auto& [name, bytes] : files) {
    c += "file=" + name + " " + QByteArray::number(bytes.size()) + " " + Hex(bytes) + "\r\n";
  }
  return c;
}

bool UpdateCheckTest::Publish(const QByteArray& control, bool tamper) {
  const QString dir = site_.path() + QStringLiteral("/files/vespzuvo/");
  if (!Put(dir + QStringLiteral("control.inf"), control)) return false;
  // Signs the control file's exact bytes as written on disk. Ed25519 signs the raw message, hence
  // -rawin, and the signature goes in a .sig file beside the control file.
  if (!Openssl({QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-rawin"),
                QStringLiteral("-inkey"), keys_.path() + QStringLiteral("/sign.key"),
                QStringLiteral("-in"), dir + QStringLiteral("control.inf"), QStringLiteral("-out"),
                dir + QStringLiteral("control.inf.sig")})) {
    return false;
  }
  // Tampering happens after signing, so the signature no longer matches. It changes only versions
  // that start with "6.", which is why callers pass 6.x versions.
  if (tamper) {
    QByteArray changed = control;
    changed.replace("version=6.", "version=7.");
    return Put(dir + QStringLiteral("control.inf"), changed);
  }
  return true;
}

void UpdateCheckTest::controlFileRules() {
  // Sixty-four hex digits have the form of a SHA-256 hash. The good file also shows that LF line
  // ends parse, while Control writes CRLF.
  const std::string hash(64, 'a');
  const std::string good =
      "[update]\nsignature=Tarnwillow\nversion=6.1\ndate=01/02/2027\nfile=util.so 10 " + hash +
      "\n";
  QVERIFY(ParseUpdateControl(good).has_value());
  QCOMPARE(ParseUpdateControl(good)->files.at(0).size, uint64_t{10});
  struct {
    const char* from;
    const char* to;
  } bad[] = {
      {"util.so", "../util.so"},
      {"util.so", "evil.so"},
      {"util.so", "/etc/passwd"},
      {"Tarnwillow", "Tarnwillo"},
      {"version=6.1", "version=6.x"},
      {"version=6.1", "version=1.2.3.4.5"},
      {"date=01/02/2027", "date=1/2/27"},
      {"[update]", "[other]"},
      {" 10 ", " -1 "},
      {" 10 ", " 99999999999999999999 "},
  };
  for (const auto& b : bad) {
    std::string t = good;
    // Each bad case replaces the first occurrence of its "from" text, and every "from" text occurs
    // in the good file. The cases cover a path leaving the folder, an unlisted name, an absolute
    // path, a wrong signature word, a non-numeric version, too many version parts, a short date, a
    // wrong section, a negative size and a size beyond 64 bits.
    t.replace(t.find(b.from), std::strlen(b.from), b.to);
    QVERIFY2(!ParseUpdateControl(t).has_value(), b.to);
  }
  // A file listed twice or a second version line makes the whole file invalid.
  QVERIFY(!ParseUpdateControl(good + "file=util.so 10 " + hash + "\n").has_value());  // twice
  QVERIFY(!ParseUpdateControl(good + "version=9\n").has_value());
  // Input longer than kMaxControlBytes is refused whatever its content.
  QVERIFY(!ParseUpdateControl(std::string(kMaxControlBytes + 1, 'x')).has_value());
  // Missing version parts count as zero, so 6.0.0 equals 6. Parts compare as numbers, so 10 is
  // greater than 9, and the first part decides before later ones.
  QCOMPARE(CompareVersions(*ParseVersion("6.0.0"), *ParseVersion("6")), 0);
  QCOMPARE(CompareVersions(*ParseVersion("6.0.10"), *ParseVersion("6.0.9")), 1);
  QCOMPARE(CompareVersions(*ParseVersion("5.99"), *ParseVersion("6.0")), -1);
}

void UpdateCheckTest::goodUpdateInstalled() {
  const QByteArray program = QByteArray(300000, 'P') + "new program";
  const QByteArray help = "<html>neu</html>";
  QVERIFY(Publish(Control("6.1.0", {{"TWLZuvo", program}, {"TWLZuvo-help/index.html", help}})));
  // The served files sit at the same relative paths as their control-file names, below the base
  // URL.
  QVERIFY(Put(site_.path() + QStringLiteral("/files/vespzuvo/TWLZuvo"), program));
  QVERIFY(Put(site_.path() + QStringLiteral("/files/vespzuvo/TWLZuvo-help/index.html"), help));
  const UpdateCheckResult r = CheckForNewerVersion(Trust(), "6.0.0");
  QCOMPARE(r.status, UpdateStatus::Available);
  QCOMPARE(QString::fromStdString(r.control.versionText), QStringLiteral("6.1.0"));
  QTemporaryDir prog;
  const QString dir = prog.path() + QLatin1Char('/');
  QVERIFY(Put(dir + QStringLiteral("TWLZuvo"), "old"));
  QFile::setPermissions(dir + QStringLiteral("TWLZuvo"),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  std::string why;
  // why receives the reason for a failed install, shown as the failure message.
  QVERIFY2(DownloadAndInstallUpdate(Trust(), r.control, dir.toStdString(), &why) ==
               InstallResult::Installed,
           why.c_str());
  QCOMPARE(Get(dir + QStringLiteral("TWLZuvo")), program);
  // The installed program must be executable after the old file is replaced.
  QVERIFY(QFileInfo(dir + QStringLiteral("TWLZuvo")).isExecutable());
  QCOMPARE(Get(dir + QStringLiteral("TWLZuvo-help/index.html")), help);
  // The same control file seen by the version it brings: nothing newer.
  QCOMPARE(CheckForNewerVersion(Trust(), "6.1.0").status, UpdateStatus::NoUpdate);
}

void UpdateCheckTest::tamperedAndRollbackRefused() {
  const QByteArray program = "p";
  QVERIFY(Put(site_.path() + QStringLiteral("/files/vespzuvo/TWLZuvo"), program));
  QVERIFY(Publish(Control("6.1.0", {{"TWLZuvo", program}}), true));
  // A tampered file is Invalid rather than NoUpdate: a signature mismatch is reported on its own.
  QCOMPARE(CheckForNewerVersion(Trust(), "6.0.0").status, UpdateStatus::Invalid);
  // Signed by another key than the one built in: refused as well.
  QVERIFY(Publish(Control("6.1.0", {{"TWLZuvo", program}})));
  UpdateTrust builtIn = Trust();
  builtIn.publicKey = kUpdatePublicKey;
  QCOMPARE(CheckForNewerVersion(builtIn, "6.0.0").status, UpdateStatus::Invalid);
  // An equal version (6.0.0, or 6, which compares equal) and an older one both give NoUpdate, so
  // the program never moves back to an older release.
  for (const QByteArray& v : {QByteArray("6.0.0"), QByteArray("5.9.9"), QByteArray("6")}) {
    QVERIFY(Publish(Control(v, {{"TWLZuvo", program}})));
    QCOMPARE(CheckForNewerVersion(Trust(), "6.0.0").status, UpdateStatus::NoUpdate);
  }
}

void UpdateCheckTest::wrongFileNotInstalled() {
  const QByteArray good = "engine", bad = "program as signed";
  // The engine's bytes match their hash. The program's served bytes differ from the signed ones,
  // so its hash fails after download.
  QVERIFY(Publish(Control("6.2", {{"TWLRawEngine.so", good}, {"TWLZuvo", bad}})));
  QVERIFY(Put(site_.path() + QStringLiteral("/files/vespzuvo/TWLRawEngine.so"), good));
  QVERIFY(Put(site_.path() + QStringLiteral("/files/vespzuvo/TWLZuvo"),
              "program swapped"));  // other bytes
  const UpdateCheckResult r = CheckForNewerVersion(Trust(), "6.0.0");
  QCOMPARE(r.status, UpdateStatus::Available);
  QTemporaryDir prog;
  const QString dir = prog.path() + QLatin1Char('/');
  QVERIFY(Put(dir + QStringLiteral("TWLRawEngine.so"), "old engine"));
  std::string why;
  QCOMPARE(DownloadAndInstallUpdate(Trust(), r.control, dir.toStdString(), &why),
           InstallResult::Failed);
  // The engine verified, but nothing moves while any file fails.
  QCOMPARE(Get(dir + QStringLiteral("TWLRawEngine.so")), QByteArray("old engine"));
  // Nothing is placed when any file fails. The missing program does not appear, and the old engine
  // stays.
  QVERIFY(!QFile::exists(dir + QStringLiteral("TWLZuvo")));
}

void UpdateCheckTest::plainHttpAndUntrustedServerRefused() {
  UpdateTrust t = Trust();
  t.baseUrl = "http://127.0.0.1:" + std::to_string(server_.port) + "/files/vespzuvo/";
  // A plain http base URL is refused as Invalid, which is distinct from a network failure.
  QCOMPARE(CheckForNewerVersion(t, "6.0.0").status, UpdateStatus::Invalid);
  t = Trust();
  t.caFile = "/nonexistent-ca.pem";
  // An unreadable CA file and a path that serves nothing both end as NetworkError.
  QCOMPARE(CheckForNewerVersion(t, "6.0.0").status, UpdateStatus::NetworkError);
  t = Trust();
  t.baseUrl = "https://127.0.0.1:" + std::to_string(server_.port) + "/nothing/";
  QCOMPARE(CheckForNewerVersion(t, "6.0.0").status, UpdateStatus::NetworkError);
}

void UpdateCheckTest::stallEndsInTime() {
  Server stalling;
  QVERIFY(
      stalling.Start({site_.path(), keys_.path() + QStringLiteral("/server.pem"),
                      keys_.path() + QStringLiteral("/server.key"), QStringLiteral("--stall")}));
  UpdateTrust t = Trust();
  t.baseUrl = "https://127.0.0.1:" + std::to_string(stalling.port) + "/files/vespzuvo/";
  QElapsedTimer clock;
  clock.start();
  QCOMPARE(CheckForNewerVersion(t, "6.0.0").status, UpdateStatus::NetworkError);
  QVERIFY(clock.elapsed() < 15000);
}

void UpdateCheckTest::trickleEndsInTime() {
  // A few bytes a second pass a check for "no byte at all"; the low-speed limit ends them.
  Server trickling;
  QVERIFY(StartMetered(trickling, 10));
  QVERIFY(Publish(Control("6.1.0", {{"TWLZuvo", "p"}})));
  UpdateTrust t = TrustOf(trickling);
  // At 10 bytes a second the stall limit never fires. A minimum of 1024 bytes a second ends the
  // transfer before the 12 s bound.
  t.lowSpeedBytes = 1024;
  QElapsedTimer clock;
  clock.start();
  QCOMPARE(CheckForNewerVersion(t, "6.0.0").status, UpdateStatus::NetworkError);
  QVERIFY2(clock.elapsed() < 12000, qPrintable(QString::number(clock.elapsed())));
}

void UpdateCheckTest::unplaceableFileLeavesOldProgram() {
  // The program verifies and could be placed; the help page cannot (a folder is in its
  // way). Nothing moves: the old program stays, and no staged file is left beside it.
  const QByteArray program = "new program", help = "<html>neu</html>";
  QVERIFY(Publish(Control("6.3", {{"TWLZuvo", program}, {"TWLZuvo-help/index.html", help}})));
  QVERIFY(Put(site_.path() + QStringLiteral("/files/vespzuvo/TWLZuvo"), program));
  QVERIFY(Put(site_.path() + QStringLiteral("/files/vespzuvo/TWLZuvo-help/index.html"), help));
  const UpdateCheckResult r = CheckForNewerVersion(Trust(), "6.0.0");
  QCOMPARE(r.status, UpdateStatus::Available);
  QTemporaryDir prog;
  const QString dir = prog.path() + QLatin1Char('/');
  QVERIFY(Put(dir + QStringLiteral("TWLZuvo"), "old program"));
  // A folder named index.html, holding one file, blocks the help page's place.
  QVERIFY(Put(dir + QStringLiteral("TWLZuvo-help/index.html/keep"), "in the way"));
  std::string why;
  QCOMPARE(DownloadAndInstallUpdate(Trust(), r.control, dir.toStdString(), &why),
           InstallResult::Failed);
  QCOMPARE(Get(dir + QStringLiteral("TWLZuvo")), QByteArray("old program"));
  // Only the old program remains among the plain files, so no staged download is left behind. The
  // blocking folder is untouched.
  QCOMPARE(QDir(dir).entryList(QDir::Files), QStringList{QStringLiteral("TWLZuvo")});
  QCOMPARE(
      QDir(dir + QStringLiteral("TWLZuvo-help")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
      QStringList{QStringLiteral("index.html")});
}

namespace {

QString ShownText(QWizard& w, const char* name) {
  auto* l = w.findChild<QLabel*>(QString::fromLatin1(name));
  return l ? l->text() : QStringLiteral("<none>");
}

QAbstractButton* Button(QWizard& w, QWizard::WizardButton which) {
  QAbstractButton* b = w.button(which);
  // A hidden button counts as absent, so QVERIFY(!Button(...)) checks that the wizard does not
  // show it.
  return b && b->isVisible() ? b : nullptr;
}

// The page's pop-up as a right click shows it, and its one entry chosen: the file that the
// editor gets holds the page's text, is ours alone and lies in the session's folder.
QString ViewPageInEditor(QWizard& w, const char* popupName, QStringList& opened) {
  auto* page = w.currentPage()->findChild<QTextBrowser*>();
  if (!page) return QStringLiteral("no text");
  // Emitting the signal directly stands in for a right click at that point.
  emit page->customContextMenuRequested(QPoint(5, 5));
  auto* popup = page->findChild<QMenu*>(QString::fromLatin1(popupName));
  if (!popup || !popup->isVisible()) return QStringLiteral("no pop-up");
  const QList<QAction*> entries = popup->actions();
  if (entries.size() != 1 || entries[0]->text() != QStringLiteral("View in Notepad")) {
    return QStringLiteral("entries");
  }
  const qsizetype before = opened.size();
  entries[0]->trigger();
  popup->hide();
  if (opened.size() != before + 1) return QStringLiteral("not opened");
  const QString file = opened.last();
  struct stat st {};
  // lstat does not follow links, so a symlink fails S_ISREG. The file must also have mode 0600 and
  // belong to the effective user.
  if (::lstat(QFile::encodeName(file).constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & 0777) != 0600 || st.st_uid != ::geteuid()) {
    return QStringLiteral("not private: ") + file;
  }
  const std::optional<std::string> session = vesp::platform::SessionTempDirectory();
  if (!session || QFileInfo(file).absolutePath() != QString::fromStdString(*session)) {
    return QStringLiteral("elsewhere: ") + file;
  }
  if (!file.endsWith(QStringLiteral(".txt"))) return QStringLiteral("not text: ") + file;
  return QString::fromUtf8(Get(file));
}

}  // namespace

void UpdateCheckTest::wizardPagesInstallAndRestart() {
  const QByteArray program = QByteArray(200000, 'N') + "new";
  QByteArray control = Control("6.4.0", {{"TWLZuvo", program}});
  // The whatsnew and license lines are added before Publish, so they are signed along with the
  // rest.
  control += "whatsnew=Schneller beim Import\r\nwhatsnew=Neue Hilfe\r\nlicense=Nur zum Testen\r\n";
  QVERIFY(Publish(control));
  QVERIFY(Put(site_.path() + QStringLiteral("/files/vespzuvo/TWLZuvo"), program));
  QTemporaryDir prog;
  const QString dir = prog.path() + QLatin1Char('/');
  QVERIFY(Put(dir + QStringLiteral("TWLZuvo"), "old"));

  TWebUpdateWizard w(Trust(), "6.0.0", dir.toStdString());
  QStringList opened;
  // The opener is replaced so that it records paths instead of launching an editor.
  w.openInEditor = [&](const QString& path) {
    opened << path;
    return true;
  };
  w.show();
  QCOMPARE(w.currentId(), int{TWebUpdateWizard::kWelcome});
  QVERIFY(w.currentPage()->findChild<QLabel*>());
  QCOMPARE(w.currentPage()->findChild<QLabel*>()->text(),
           QStringLiteral("Klicken Sie auf Starten, um mit der Updateprüfung zu beginnen..."));
  QVERIFY(Button(w, QWizard::NextButton));
  QCOMPARE(Button(w, QWizard::NextButton)->text(), QStringLiteral("Start"));
  QCOMPARE(Button(w, QWizard::CancelButton)->text(), QStringLiteral("Abbrechen"));
  QVERIFY(!Button(w, QWizard::BackButton));

  Button(w, QWizard::NextButton)->click();
  QCOMPARE(w.currentId(), int{TWebUpdateWizard::kCheck});
  // The check runs on a worker thread. The QTRY macro processes events until it has finished and
  // the page shows its result.
  QTRY_VERIFY_WITH_TIMEOUT(!w.WorkerRunning(), 60000);
  QCOMPARE(w.currentPage()->title(), QStringLiteral("Es wurde eine neue Version gefunden"));
  QCOMPARE(ShownText(w, "checkText"),
           QStringLiteral("Es ist eine neue Version verfügbar\n\nNeue Version: 6.4.0\n"
                          "Ihre Version: 6.0.0"));
  QCOMPARE(Button(w, QWizard::NextButton)->text(), QStringLiteral("Weiter"));

  // The pages in their order, each with its title.
  Button(w, QWizard::NextButton)->click();
  QCOMPARE(w.currentId(), int{TWebUpdateWizard::kWhatsNew});
  QCOMPARE(w.currentPage()->title(), QStringLiteral("Was ist neu?"));
  QCOMPARE(ViewPageInEditor(w, "WhatsNewPopup", opened),
           w.currentPage()->findChild<QTextBrowser*>()->toPlainText());
  QVERIFY(Get(opened.last()).contains("Neue Hilfe"));
  Button(w, QWizard::NextButton)->click();
  QCOMPARE(w.currentId(), int{TWebUpdateWizard::kLicense});
  QCOMPARE(w.currentPage()->title(), QStringLiteral("Lizenzvereinbarung"));
  QCOMPARE(ViewPageInEditor(w, "LicensePopup", opened),
           w.currentPage()->findChild<QTextBrowser*>()->toPlainText());
  QVERIFY(Get(opened.last()).startsWith("Nur zum Testen"));
  // Each page writes its own file, so the two opened paths differ.
  QCOMPARE(opened.size(), 2);
  QVERIFY(opened[0] != opened[1]);
  QRadioButton* accept = nullptr;
  for (QRadioButton* r : w.currentPage()->findChildren<QRadioButton*>()) {
    if (r->text() == QStringLiteral("Ich akzeptiere die Vereinbarung")) accept = r;
  }
  QVERIFY(accept);
  // The Next button stays disabled until the licence is accepted.
  QVERIFY(!Button(w, QWizard::NextButton)->isEnabled());  // refused until accepted
  accept->setChecked(true);
  QVERIFY(Button(w, QWizard::NextButton)->isEnabled());
  Button(w, QWizard::NextButton)->click();
  QCOMPARE(w.currentId(), int{TWebUpdateWizard::kComponents});
  QCOMPARE(w.currentPage()->title(), QStringLiteral("Verfügbare Anwendungskomponenten"));
  // Nothing is installed before the commit button is pressed.
  QCOMPARE(Get(dir + QStringLiteral("TWLZuvo")), QByteArray("old"));  // nothing yet
  QVERIFY(Button(w, QWizard::CommitButton));
  Button(w, QWizard::CommitButton)->click();
  QCOMPARE(w.currentId(), int{TWebUpdateWizard::kDownload});
  QCOMPARE(w.currentPage()->title(), QStringLiteral("Lade Dateien"));
  QStringList labels;
  for (QLabel* l : w.currentPage()->findChildren<QLabel*>()) labels << l->text();
  QVERIFY(labels.contains(QStringLiteral("Dateidownload:")));
  QVERIFY(labels.contains(QStringLiteral("Gesamter Updateverlauf:")));
  // The download runs in the background and moves to the done page on its own once installation is
  // over.
  QTRY_COMPARE_WITH_TIMEOUT(w.currentId(), int{TWebUpdateWizard::kDone}, 60000);
  QCOMPARE(w.Result(), TWebUpdateWizard::Outcome::Installed);
  QCOMPARE(ShownText(w, "doneText"),
           QStringLiteral("Der Download des Updates ist komplett ...\n\n"
                          "Bestätigen Sie den Neustart,\num das Update zu starten."));
  QCOMPARE(Get(dir + QStringLiteral("TWLZuvo")), program);
  QVERIFY(Button(w, QWizard::CustomButton1));
  QCOMPARE(Button(w, QWizard::CustomButton1)->text(), QStringLiteral("Neu starten"));
  QCOMPARE(Button(w, QWizard::FinishButton)->text(), QStringLiteral("Schließen"));
  // Choosing restart records the choice and closes the wizard. Whether a restart happens is left
  // to the code that reads RestartChosen.
  Button(w, QWizard::CustomButton1)->click();
  QVERIFY(w.RestartChosen());
  QVERIFY(!w.isVisible());
  // The texts shown in the editor go with the wizard.
  for (const QString& f : opened) QVERIFY2(!QFile::exists(f), qPrintable(f));
}

void UpdateCheckTest::wizardCancelInstallsNothing() {
  // Without news or licence the components follow the check directly; "Abbrechen" during
  // the slow download leaves the program as it was and nothing staged beside it.
  const QByteArray program = QByteArray(3000000, 'S');
  QVERIFY(Publish(Control("6.5", {{"TWLZuvo", program}})));
  QVERIFY(Put(site_.path() + QStringLiteral("/files/vespzuvo/TWLZuvo"), program));
  Server slow;
  QVERIFY(StartMetered(slow, 100000));
  QTemporaryDir prog;
  const QString dir = prog.path() + QLatin1Char('/');
  QVERIFY(Put(dir + QStringLiteral("TWLZuvo"), "old"));
  TWebUpdateWizard w(TrustOf(slow), "6.0.0", dir.toStdString());
  w.show();
  w.next();
  QTRY_VERIFY_WITH_TIMEOUT(!w.WorkerRunning(), 60000);
  // With no whatsnew or licence lines, the next page after the check is the components page.
  w.next();
  QCOMPARE(w.currentId(), int{TWebUpdateWizard::kComponents});
  w.next();
  QCOMPARE(w.currentId(), int{TWebUpdateWizard::kDownload});
  auto* total = w.findChild<QProgressBar*>(QStringLiteral("totalProgress"));
  QVERIFY(total);
  QTRY_VERIFY_WITH_TIMEOUT(total->value() > 0, 60000);
  QElapsedTimer clock;
  clock.start();
  Button(w, QWizard::CancelButton)->click();
  // Cancelling must stop the worker within 5 s, and the cancelled state is known at once.
  QVERIFY(clock.elapsed() < 5000);
  QCOMPARE(w.Result(), TWebUpdateWizard::Outcome::Cancelled);
  QVERIFY(!w.WorkerRunning());
  QCOMPARE(Get(dir + QStringLiteral("TWLZuvo")), QByteArray("old"));
  // Besides the old program, the folder holds nothing, not even a partly downloaded file.
  QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
           QStringList{QStringLiteral("TWLZuvo")});
}

void UpdateCheckTest::wizardFailedFileKeepsOldProgram() {
  const QByteArray engine = "engine", signedProgram = "program as signed";
  QVERIFY(Publish(Control("6.6", {{"TWLRawEngine.so", engine}, {"TWLZuvo", signedProgram}})));
  QVERIFY(Put(site_.path() + QStringLiteral("/files/vespzuvo/TWLRawEngine.so"), engine));
  // The served program differs from the signed bytes, so its hash check fails and the install ends
  // as Failed.
  QVERIFY(Put(site_.path() + QStringLiteral("/files/vespzuvo/TWLZuvo"), "program swapped"));
  QTemporaryDir prog;
  const QString dir = prog.path() + QLatin1Char('/');
  QVERIFY(Put(dir + QStringLiteral("TWLRawEngine.so"), "old engine"));
  QVERIFY(Put(dir + QStringLiteral("TWLZuvo"), "old program"));
  TWebUpdateWizard w(Trust(), "6.0.0", dir.toStdString());
  w.show();
  w.next();
  QTRY_VERIFY_WITH_TIMEOUT(!w.WorkerRunning(), 60000);
  w.next();
  w.next();
  QTRY_COMPARE_WITH_TIMEOUT(w.currentId(), int{TWebUpdateWizard::kDone}, 60000);
  QCOMPARE(w.Result(), TWebUpdateWizard::Outcome::Failed);
  QCOMPARE(ShownText(w, "doneText"), QStringLiteral("Failed to download updates"));
  // After a failed install, the wizard offers no restart button.
  QVERIFY(!Button(w, QWizard::CustomButton1));
  QCOMPARE(Get(dir + QStringLiteral("TWLRawEngine.so")), QByteArray("old engine"));
  QCOMPARE(Get(dir + QStringLiteral("TWLZuvo")), QByteArray("old program"));
  // Nothing newer on the server: the check page says so and only "Schließen" is left.
  QVERIFY(Publish(Control("6.0.0", {{"TWLZuvo", signedProgram}})));
  TWebUpdateWizard none(Trust(), "6.0.0", dir.toStdString());
  none.show();
  none.next();
  QTRY_VERIFY_WITH_TIMEOUT(!none.WorkerRunning(), 60000);
  QVERIFY(ShownText(none, "checkText").startsWith(QStringLiteral("Keine neue Version verfügbar.")));
  QVERIFY(Button(none, QWizard::FinishButton));
  // With no update, Next is hidden and only the Finish button remains.
  QVERIFY(!Button(none, QWizard::NextButton));
}

QTEST_MAIN(UpdateCheckTest)
#include "update_check_test.moc"
