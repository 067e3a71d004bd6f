// The FTP upload against a real server (pyftpdlib on 127.0.0.1, started here): explicit
// TLS with a certificate made by openssl here, plain FTP only on request, passive and
// active mode, the ".part" name, the password kept out of the log, a stopped upload, and
// servers that refuse the rename or the closing of the session.
#include "browser/model/network/FtpUpload.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>
#include <atomic>
#include <cstring>
#include <thread>

#include "browser/testing/HelperProcess.h"

using namespace vesp::browser;

namespace {

// The one password every helper server accepts and every client sends; PasswordLeaked searches all
// recorded log lines for exactly this text, so a clear-text password anywhere in the log fails the
// test.
const char kPassword[] = "geheim$1";

// Runs one helper FTP server for the length of a test; the destructor ends it when the test
// function returns, even after a failed check.
struct Server {
  QProcess process;
  int port = 0;
  // Runs python3 on the compiled-in server script with the folder to serve, the shared password
  // and any extra options, so each test picks TLS, throttling or refused commands through `extra`.
  bool Start(const QString& root, const QStringList& extra) {
    QStringList args{QString::fromUtf8(VESP_FTP_SERVER), root, QStringLiteral("--password"),
                     QString::fromLatin1(kPassword)};
    process.start(QStringLiteral("/usr/bin/python3"), args + extra);
    // The first line of the helper's output is read as the port; toInt gives 0 for text that is
    // not a number, so Start then reports failure instead of connecting to port 0.
    port = testing::FirstLine(process).toInt();
    return port > 0;
  }
  ~Server() { testing::EndHelper(process); }
};

// Writes three files into `dir`: key.pem, cert.pem and both.pem, which is the certificate followed
// by the key. The server takes both.pem, and the client trusts cert.pem alone as its CA file.
bool MakeCertificate(const QString& dir) {
  QProcess p;
  p.start(QStringLiteral("openssl"),
          {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
           QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
           QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
           QStringLiteral("-keyout"), dir + QStringLiteral("/key.pem"), QStringLiteral("-out"),
           dir + QStringLiteral("/cert.pem"), QStringLiteral("-days"), QStringLiteral("2"),
           QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
           QStringLiteral("subjectAltName=IP:127.0.0.1")});
  // A timeout or a non-zero exit from openssl leaves no usable files, so the caller's QVERIFY
  // fails at once.
  if (!p.waitForFinished(testing::kHelperWaitMs) || p.exitCode() != 0) return false;
  QFile both(dir + QStringLiteral("/both.pem"));
  QFile k(dir + QStringLiteral("/key.pem")), c(dir + QStringLiteral("/cert.pem"));
  if (!both.open(QIODevice::WriteOnly) || !k.open(QIODevice::ReadOnly) ||
      !c.open(QIODevice::ReadOnly))
    return false;
  both.write(c.readAll() + k.readAll());
  return true;
}

// Each byte depends on its index, unlike a buffer of one repeated value, so dropped, repeated or
// misplaced bytes change the comparison after the transfer. For example, i = 300 gives (39300 + 1)
// & 0xFF = 133.
QByteArray Pattern(int size) {
  QByteArray b(size, '\0');
  for (int i = 0; i < size; ++i) b[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return b;
}

// Collects what the upload code logs, keeping error lines apart from ordinary ones.
struct Recorder {
  std::vector<std::string> lines, errors;
  FtpEvents events;
  Recorder() {
    // The flag marks an error line: those go to `errors`, all others to `lines`.
    events.log = [this](const std::string& l, bool e) { (e ? errors : lines).push_back(l); };
  }
  // Searches only the ordinary lines, not the error lines.
  bool Saw(const std::string& needle) const {
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  // Unlike Saw, this looks through both lists.
  bool PasswordLeaked() const {
    for (const auto* v : {&lines, &errors})
      for (const auto& l : *v)
        if (l.find(kPassword) != std::string::npos) return true;
    return false;
  }
};

}  // namespace

class FtpUploadTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void textRules();
  void tlsLoginAndFolders();
  void uploadPassiveAndActive();
  void untrustedCertificateFails();
  void plainServerOnlyOnRequest();
  void wrongPasswordFails();
  void stoppedUploadLeavesNothing();
  void refusedClosingSteps();

 private:
  // One certificate folder for the whole run; it is created before initTestCase and removed only
  // when the test object is destroyed.
  QTemporaryDir certs_;
};

// Runs once before every other slot, so each TLS test can rely on both.pem and cert.pem being
// there.
void FtpUploadTest::initTestCase() { QVERIFY(MakeCertificate(certs_.path())); }

void FtpUploadTest::textRules() {
  // The expected percentages round any started part up: 1/3 gives 34, 2/3 gives 67 and 1/200 gives
  // 1. Only a full upload, as in 3/3, or a remainder below one part in a million reaches 100. The
  // INT64_MAX rows need a result even where value*100 would not fit in int64_t.
  struct {
    int64_t value, total;
    int percent;
  } cases[] = {{0, 10, 0},
               {1, 3, 34},
               {2, 3, 67},
               {3, 3, 100},
               {1, 200, 1},
               {30000000, 30000001, 100},
               {INT64_MAX / 2, INT64_MAX, 50},
               {1, INT64_MAX, 1}};
  for (const auto& c : cases) QCOMPARE(UploadPercent(c.value, c.total), c.percent);
  // Only the argument of PASS is masked; the user name stays readable in the log.
  QCOMPARE(RedactFtpLine("PASS geheim"), std::string("PASS ****"));
  QCOMPARE(RedactFtpLine("USER anna"), std::string("USER anna"));
  bool ok = false;
  // Both slash kinds separate folders, and empty parts from doubled or leading and trailing
  // separators are dropped.
  QCOMPARE(SplitRemoteFolder("\\backup//2026\\", &ok),
           (std::vector<std::string>{"backup", "2026"}));
  QVERIFY(ok);
  // A path of only separators is a valid empty list, meaning the server's starting folder.
  QVERIFY(SplitRemoteFolder("/", &ok).empty());
  QVERIFY(ok);
  // A line break inside a folder name would end one FTP command and start another, so the whole
  // path is rejected.
  SplitRemoteFolder("a/b\r\nDELE x", &ok);
  QVERIFY(!ok);
  // A ".." part is rejected rather than removed.
  SplitRemoteFolder("a/../b", &ok);
  QVERIFY(!ok);
  // The open container under a second name is the same file; a copy is not.
  QTemporaryDir dir;
  const std::string a = (dir.path() + QStringLiteral("/a.twly")).toStdString();
  QVERIFY(QFile(QString::fromStdString(a)).open(QIODevice::WriteOnly));
  // A hard link is a second name for the same file, while QFile::copy makes a separate file with
  // equal content.
  QVERIFY(::link(a.c_str(), (a + "2").c_str()) == 0);
  QVERIFY(QFile::copy(QString::fromStdString(a), QString::fromStdString(a + "3")));
  QVERIFY(IsSameFile(a, a + "2"));
  QVERIFY(!IsSameFile(a, a + "3"));
  // A path that does not exist is not the same file as anything.
  QVERIFY(!IsSameFile(a, a + "missing"));
}

void FtpUploadTest::tlsLoginAndFolders() {
  QTemporaryDir root;
  Server server;
  QVERIFY(server.Start(root.path(),
                       {QStringLiteral("--cert"), certs_.path() + QStringLiteral("/both.pem")}));
  // Every call receives the password as SecretBytes; the log may show it only as "****".
  const SecretBytes password = SecretBytes::CopyOf(kPassword, std::strlen(kPassword));
  FtpTarget t;
  // The port travels inside the host string as "host:port".
  t.host = "127.0.0.1:" + std::to_string(server.port);
  t.user = "anna";
  t.caFile = (certs_.path() + QStringLiteral("/cert.pem")).toStdString();
  t.timeoutSeconds = 20;
  Recorder check;
  QCOMPARE(FtpCheckConnection(t, password, check.events), FtpResult::Ok);
  // AUTH TLS shows that the login was upgraded before the password went out, and PROT P shows that
  // the data channel was asked to be protected too.
  QVERIFY(check.Saw("AUTH TLS"));
  QVERIFY(check.Saw("PROT P"));
  QVERIFY(check.Saw("PASS ****"));
  QVERIFY(!check.PasswordLeaked());
  bool ok = false;
  // The literal holds two backslashes between a and b; the empty part between them is dropped,
  // which leaves the list {"a", "b"}.
  const std::vector<std::string> folders = SplitRemoteFolder("a\\\\b", &ok);
  QVERIFY(QDir(root.path()).mkdir(QStringLiteral("a")));  // one that is already there
  Recorder mk;
  // A folder that already exists on the server is no error; only the missing "b" is created.
  QCOMPARE(FtpCreateFolders(t, password, folders, mk.events), FtpResult::Ok);
  QVERIFY(QFileInfo(root.path() + QStringLiteral("/a/b")).isDir());
  QVERIFY(!mk.PasswordLeaked());
}

// Debian's pyftpdlib drops libcurl's TLS data connections, so the transfer itself is
// checked over a plain server; the TLS login above is the same code path.
void FtpUploadTest::uploadPassiveAndActive() {
  QTemporaryDir root, local;
  Server server;
  QVERIFY(server.Start(root.path(), {}));
  const QString file = local.path() + QStringLiteral("/backup.twly");
  const QByteArray bytes = Pattern(300000);
  {
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  const SecretBytes password = SecretBytes::CopyOf(kPassword, std::strlen(kPassword));
  // Both modes upload the same file into separate folders, so the second round cannot pass on a
  // file the first one left behind.
  for (const bool passive : {true, false}) {
    FtpTarget t;
    t.host = "127.0.0.1:" + std::to_string(server.port);
    t.user = "anna";
    t.passive = passive;
    t.plain = true;
    t.timeoutSeconds = 20;
    bool ok = false;
    const std::vector<std::string> folders = SplitRemoteFolder(passive ? "a/b" : "a/c", &ok);
    Recorder mk;
    QCOMPARE(FtpCreateFolders(t, password, folders, mk.events), FtpResult::Ok);
    Recorder up;
    int64_t last = -1;
    bool sawMark = false;
    // Keeps the last byte count reported. Returning true lets the upload go on, while false stops
    // it, as stoppedUploadLeavesNothing shows.
    up.events.progress = [&](int64_t sent) {
      last = sent;
      if (sent > 0) sawMark = sawMark || IsFileBeingUploaded(file.toStdString());
      return true;
    };
    QCOMPARE(FtpUploadFile(t, password, file.toStdString(), folders, up.events), FtpResult::Ok);
    QVERIFY(!up.PasswordLeaked());
    // Passive mode is seen as EPSV in the log, active mode as EPRT.
    QVERIFY(up.Saw(passive ? "EPSV" : "EPRT"));
    // The data goes up under the ".part" name and is renamed to its own name only after the
    // transfer.
    QVERIFY(up.Saw("RNFR backup.twly.part"));
    // The final progress report equals the file's full size.
    QCOMPARE(last, int64_t{300000});
    QVERIFY(sawMark);
    QVERIFY(!IsFileBeingUploaded(file.toStdString()));
    const QString remote =
        root.path() + (passive ? QStringLiteral("/a/b/") : QStringLiteral("/a/c/"));
    QFile got(remote + QStringLiteral("backup.twly"));
    QVERIFY(got.open(QIODevice::ReadOnly));
    QCOMPARE(got.readAll(), bytes);
    QVERIFY(!QFile::exists(remote + QStringLiteral("backup.twly.part")));
  }
}

void FtpUploadTest::untrustedCertificateFails() {
  QTemporaryDir root;
  Server server;
  QVERIFY(server.Start(root.path(),
                       {QStringLiteral("--cert"), certs_.path() + QStringLiteral("/both.pem")}));
  FtpTarget t;
  t.host = "127.0.0.1:" + std::to_string(server.port);
  t.user = "anna";
  t.timeoutSeconds = 20;
  // A second certificate for the same address, but with its own key, so the server's certificate
  // does not chain to it.
  QTemporaryDir otherCa;
  QVERIFY(MakeCertificate(otherCa.path()));
  t.caFile = (otherCa.path() + QStringLiteral("/cert.pem")).toStdString();
  Recorder r;
  // Not "TLS refused": a bad certificate never leads to the plain-FTP question.
  QCOMPARE(FtpCheckConnection(t, SecretBytes::CopyOf(kPassword, std::strlen(kPassword)), r.events),
           FtpResult::Failed);
  QVERIFY(!r.errors.empty());
  QVERIFY(!r.Saw("PASS"));
}

void FtpUploadTest::plainServerOnlyOnRequest() {
  QTemporaryDir root, local;
  Server server;
  // Without --cert the helper offers no TLS, so AUTH TLS is refused.
  QVERIFY(server.Start(root.path(), {}));
  FtpTarget t;
  t.host = "127.0.0.1:" + std::to_string(server.port);
  t.user = "anna";
  t.timeoutSeconds = 20;
  const SecretBytes password = SecretBytes::CopyOf(kPassword, std::strlen(kPassword));
  Recorder r;
  // TlsRefused stands apart from Failed so the caller can ask whether plain FTP is wanted; until
  // then no PASS is sent.
  QCOMPARE(FtpCheckConnection(t, password, r.events), FtpResult::TlsRefused);
  QVERIFY(!r.Saw("PASS"));  // nothing secret went out in the clear
  const QString file = local.path() + QStringLiteral("/x.twly");
  {
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(Pattern(5000));
  }
  Recorder refused;
  QCOMPARE(FtpUploadFile(t, password, file.toStdString(), {}, refused.events),
           FtpResult::TlsRefused);
  QVERIFY(!QFile::exists(root.path() + QStringLiteral("/x.twly")));
  // Only with `plain` set does the same upload go ahead without TLS.
  t.plain = true;
  Recorder up;
  QCOMPARE(FtpUploadFile(t, password, file.toStdString(), {}, up.events), FtpResult::Ok);
  QVERIFY(!up.PasswordLeaked());
  QCOMPARE(QFileInfo(root.path() + QStringLiteral("/x.twly")).size(), 5000);
}

void FtpUploadTest::wrongPasswordFails() {
  QTemporaryDir root;
  Server server;
  QVERIFY(server.Start(root.path(),
                       {QStringLiteral("--cert"), certs_.path() + QStringLiteral("/both.pem")}));
  FtpTarget t;
  t.host = "127.0.0.1:" + std::to_string(server.port);
  t.user = "anna";
  t.caFile = (certs_.path() + QStringLiteral("/cert.pem")).toStdString();
  t.timeoutSeconds = 20;
  Recorder r;
  QCOMPARE(FtpCheckConnection(t, SecretBytes::CopyOf("falsch", 6), r.events), FtpResult::Failed);
  QVERIFY(!r.errors.empty());
}

void FtpUploadTest::stoppedUploadLeavesNothing() {
  QTemporaryDir root, local;
  Server server;
  // The throttled server keeps the 8 MiB upload running long enough for it to be stopped midway.
  QVERIFY(server.Start(root.path(), {QStringLiteral("--throttle"), QStringLiteral("65536")}));
  FtpTarget t;
  t.host = "127.0.0.1:" + std::to_string(server.port);
  t.user = "anna";
  t.plain = true;
  t.timeoutSeconds = 20;
  const QString file = local.path() + QStringLiteral("/big.twly");
  {
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(Pattern(8 * 1024 * 1024));
  }
  QDir(root.path()).mkdir(QStringLiteral("d"));
  Recorder r;
  // The flag is set and read inside the progress callback.
  std::atomic<bool> stop{false};
  bool partSeen = false;
  // Once more than 100000 bytes are sent, this checks that the ".part" file exists on the server
  // and asks to stop. Every later call also returns false.
  r.events.progress = [&](int64_t sent) {
    if (sent > 100000 && !stop) {
      partSeen = QFile::exists(root.path() + QStringLiteral("/d/big.twly.part"));
      stop = true;
    }
    return !stop;
  };
  QCOMPARE(FtpUploadFile(t, SecretBytes::CopyOf(kPassword, std::strlen(kPassword)),
                         file.toStdString(), {"d"}, r.events),
           FtpResult::Cancelled);
  QVERIFY(partSeen);
  // The server may still be closing the data connection when the delete arrives.
  QTRY_VERIFY_WITH_TIMEOUT(QDir(root.path() + QStringLiteral("/d")).isEmpty(), 60000);
  // After a stop, the code deletes the partial ".part" file under its folder path.
  QVERIFY(r.Saw("DELE d/big.twly.part"));
}

// A refused rename is an upload that did not land: the whole ".part" stays for the user. A
// refused QUIT comes after the file is in place under its name.
void FtpUploadTest::refusedClosingSteps() {
  const QByteArray bytes = Pattern(70000);
  QTemporaryDir local;
  const QString file = local.path() + QStringLiteral("/r.twly");
  {
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  // Each row names the command the server refuses, the expected result, and which remote name
  // should hold the file. In "both", NotRenamed is reported even though QUIT is refused too.
  const struct {
    const char* refuse;
    FtpResult result;
    bool inPlace, partKept;
  } cases[] = {{nullptr, FtpResult::Ok, true, false},
               {"RNTO", FtpResult::NotRenamed, false, true},
               {"QUIT", FtpResult::QuitFailed, true, false},
               {"both", FtpResult::NotRenamed, false, true}};
  for (const auto& c : cases) {
    // The label names the row in QVERIFY2 failure messages.
    const QByteArray label = c.refuse ? c.refuse : "none";
    QTemporaryDir root;
    QVERIFY(QDir(root.path()).mkdir(QStringLiteral("d")));
    QStringList extra;
    // A single refused command takes one --refuse option; "both" passes two of them.
    if (c.refuse && label != "both") extra << QStringLiteral("--refuse") << QString(c.refuse);
    if (label == "both") {
      extra << QStringLiteral("--refuse") << QStringLiteral("RNTO") << QStringLiteral("--refuse")
            << QStringLiteral("QUIT");
    }
    Server server;
    QVERIFY2(server.Start(root.path(), extra), label);
    FtpTarget t;
    t.host = "127.0.0.1:" + std::to_string(server.port);
    t.user = "anna";
    t.plain = true;
    t.timeoutSeconds = 20;
    Recorder r;
    QCOMPARE(FtpUploadFile(t, SecretBytes::CopyOf(kPassword, std::strlen(kPassword)),
                           file.toStdString(), {"d"}, r.events),
             c.result);
    if (c.inPlace) QVERIFY2(r.Saw("QUIT"), label);  // the session is closed only then
    const QString remote = root.path() + QStringLiteral("/d/");
    QCOMPARE(QFile::exists(remote + QStringLiteral("r.twly")), c.inPlace);
    QCOMPARE(QFile::exists(remote + QStringLiteral("r.twly.part")), c.partKept);
    // The file found, under whichever name it should have, must hold the whole upload.
    QFile got(remote + (c.inPlace ? QStringLiteral("r.twly") : QStringLiteral("r.twly.part")));
    QVERIFY2(got.open(QIODevice::ReadOnly), label);
    QCOMPARE(got.readAll(), bytes);
    // No row deletes anything: even after a refused rename the complete ".part" file is kept.
    QVERIFY2(!r.Saw("DELE"), label);
  }
  // Only the last part of the local path is used; the folders are joined below a leading slash and
  // ".part" is added, so an empty folder list gives "/r.twly.part".
  QCOMPARE(RemotePartPath("/home/a/r.twly", {"d", "e"}), std::string("/d/e/r.twly.part"));
  QCOMPARE(RemotePartPath("r.twly", {}), std::string("/r.twly.part"));
}

QTEST_GUILESS_MAIN(FtpUploadTest)
#include "ftp_upload_test.moc"
