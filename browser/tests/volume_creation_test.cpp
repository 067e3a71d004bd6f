// "Vesp Laufwerk erstellen" through the real window and engines: containers described in
// the dialog, created by util.so on the worker, opened by TWLRawEngine, then decrypted with
// the container tool and checked by fsck.fat; the target checks, the replace question,
// the busy state, cancel and a failing creation.
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include "browser/model/engines/EngineTexts.h"
#include "browser/testing/ScriptedPrompter.h"
#include "browser/testing/WrappedContainer.h"
#include "browser/ui/dialogs/KeyDiskDlg.h"
#include "browser/ui/dialogs/NewVolumeDlg.h"
#include "browser/ui/dialogs/PasswordDlg.h"
#include "browser/ui/dialogs/QtPrompter.h"
#include "browser/ui/mainwindow/MainWindow.h"

using namespace vesp::browser;
using vesp::browser::testing::ScriptedPrompter;
using vesp::browser::testing::Bin;
using vesp::browser::testing::HaveTools;
using vesp::browser::testing::Run;

namespace {

// Answers the password prompt with the key-file button: the real key-file dialog reads
// the given file and accepts it.
class KeyFilePrompter : public ScriptedPrompter {
 public:
  QString keyFile;
  PasswordAnswer AskPassword(const PasswordRequest& request) override {
    passwordRequests.push_back(request);
    PasswordAnswer answer;
    answer.keyText = ReadKeyFileForPrompt(
        *this, nullptr, request.keyFileFolder, {}, {},
        [this](QWidget*, const QString&) { return std::optional<QString>(keyFile); });
    answer.accepted = answer.keyFileUsed = !answer.keyText.empty();
    return answer;
  }
};

int LogLinesWith(TfmVBMain& w, const QString& text) {
  int n = 0;
  for (const QString& line : w.Log().Lines()) n += line.contains(text) ? 1 : 0;
  return n;
}

}  // namespace

class VolumeCreationTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    for (const QString& need :
         {Bin() + "TWLRawEngine.so", Bin() + "util.so", Bin() + "twl_make_container"}) {
      if (!QFileInfo::exists(need)) QSKIP(qPrintable("needs " + need));
    }
    if (!HaveTools({"fsck.fat"})) QSKIP("needs fsck.fat");
    QVERIFY(work_.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(work_.path()));
  }

  void init() {
    prompter_ = std::make_unique<ScriptedPrompter>();
    StartupOptions options;
    options.programFile = Bin() + "TWLZuvo";
    options.appDataDir = work_.filePath("config");
    QDir().mkpath(options.appDataDir);
    w_ = std::make_unique<TfmVBMain>(*prompter_, options);
    QVERIFY(!w_->StartupFailed());
    prompter_->messages.clear();
  }

  void cleanup() {
    w_.reset();
    prompter_.reset();
  }

  // Typed into the dialog, "$41" and all, as a user would.
  void createdContainerOpensAndIsASoundFatVolume() {
    const QString file = work_.filePath("Neu.twly");
    Describe(file, QString::fromUtf8("Größe€$41"), 4);
    prompter_->messageAnswers = {MessageAnswer::Yes};
    bool busySeen = false, openWhileBusy = true, createWhileBusy = true;
    const auto shown = w_->Session()->viewChanged;
    w_->Session()->viewChanged = [&, shown] {
      shown();
      if (!w_->Session()->State().busy) return;
      w_->alMainUpdate();
      busySeen = true;
      openWhileBusy = w_->Action("acOpenLocal")->isEnabled();
      createWhileBusy = w_->Action("acCreateVespDrive")->isEnabled();
    };
    CreateAndWait();
    QVERIFY(busySeen);
    QVERIFY(!openWhileBusy);
    QVERIFY(!createWhileBusy);
    QCOMPARE(prompter_->MessageTexts(), QStringList{LoadNewContainerQuestion()});
    QCOMPARE(LogLinesWith(*w_, "erfolgreich erstellt"), 1);
    TBrowserSession& s = *w_->Session();
    QVERIFY(s.State().volumeOpen);
    QVERIFY(!s.State().readOnly);
    QVERIFY(!s.State().busy);
    QCOMPARE(s.State().containerPath, file);
    QVERIFY(s.FContainerPassword.empty());  // wiped after the open
    QVERIFY(s.Status().labelHtml.contains("Lokales"));
    QCOMPARE(w_->tvDirectory->topLevelItemCount(), 2);
    QVERIFY(s.Status().freeSpace.startsWith("<b>Frei:</b> "));

    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
    QVERIFY(st.st_size >= 4 * 1024 * 1024);
    w_->Action("acUnmount")->trigger();
    QVERIFY(!s.State().volumeOpen);
    CheckWithFsck(file, "4772f6df658041");
  }

  void largestSizeIsPassedInKilobytes() {
    TfmNewPwd d(*prompter_);
    d.sedtVespFileSize->setValue(4095);
    QCOMPARE(d.GetVolumeSizeKB(), uint64_t{4193280});
  }

  void yesClosesTheOpenContainerFirst() {
    const QString first = work_.filePath("Erstes.twly");
    const QString second = work_.filePath("Zweites.twly");
    Describe(first, "eins", 4);
    prompter_->messageAnswers = {MessageAnswer::Yes};
    CreateAndWait();
    QVERIFY(w_->Session()->State().volumeOpen);

    // The open container itself is never the target.
    Describe(first, "zwei", 4);
    prompter_->messages.clear();
    w_->Action("acCreateVespDrive")->trigger();
    QCOMPARE(prompter_->MessageTexts(), QStringList{TargetIsOpenContainerText(first)});
    QVERIFY(!w_->VolumeCreation()->Running());
    QVERIFY(w_->Session()->State().volumeOpen);

    Describe(second, "zwei", 5);
    prompter_->messages.clear();
    prompter_->messageAnswers = {MessageAnswer::Yes};
    CreateAndWait();
    QVERIFY(w_->Session()->State().volumeOpen);
    QCOMPARE(w_->Session()->State().containerPath, second);
    w_->Action("acUnmount")->trigger();
    CheckWithFsck(first, "65696e73");  // "eins": the first one was left as it was
    CheckWithFsck(second, "7a776569");
  }

  void anExistingFileIsReplacedOnlyAfterTheQuestion() {
    const QString file = work_.filePath("Alt.twly");
    WriteFile(file, "wichtige Daten");
    Describe(file, "neu", 4);
    prompter_->messageAnswers = {MessageAnswer::No};
    w_->Action("acCreateVespDrive")->trigger();
    QCOMPARE(prompter_->MessageTexts(), QStringList{ReplaceExistingFileQuestion(file)});
    QVERIFY(!w_->VolumeCreation()->Running());
    QCOMPARE(QFileInfo(file).size(), qint64(14));

    Describe(file, "neu", 4);
    prompter_->messages.clear();
    prompter_->messageAnswers = {MessageAnswer::Yes, MessageAnswer::No};
    CreateAndWait();
    QCOMPARE(prompter_->MessageTexts(),
             (QStringList{ReplaceExistingFileQuestion(file), LoadNewContainerQuestion()}));
    QVERIFY(!w_->Session()->State().volumeOpen);
    CheckWithFsck(file, "6e6575");
  }

  void targetsThatAreNoRegularFileAreRefused() {
    const QString folder = work_.filePath("Ordner");
    QVERIFY(QDir().mkpath(folder));
    const QString fifo = work_.filePath("fifo.twly");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString dangling = work_.filePath("link.twly");
    QCOMPARE(::symlink("/nonexistent/elsewhere.twly", QFile::encodeName(dangling).constData()), 0);
    for (const QString& target : {folder, fifo, dangling, QString("/dev/null")}) {
      Describe(target, "pw", 4);
      prompter_->messages.clear();
      w_->Action("acCreateVespDrive")->trigger();
      QCOMPARE(prompter_->MessageTexts(), QStringList{TargetNotAFileText(target)});
      QVERIFY(!w_->VolumeCreation()->Running());
    }
    QVERIFY(QFileInfo(folder).isDir());
    QVERIFY(!QFileInfo::exists("/nonexistent/elsewhere.twly"));
  }

  void aFailingCreationLogsOneRedLineAndAsksNothing() {
    const QString file = work_.filePath("fehlt/Neu.twly");
    Describe(file, "pw", 4);
    CreateAndWait();
    QVERIFY(prompter_->messages.empty());
    QCOMPARE(LogLinesWith(*w_, "Fehler beim Erstellen"), 1);
    QCOMPARE(LogLinesWith(*w_, "color=\"#ff0000\""), 1);
    QVERIFY(!w_->Session()->State().busy);
    QVERIFY(!QFileInfo::exists(file));
  }

  void cancelStopsTheEngine() {
    const QString file = work_.filePath("Abbruch.twly");
    Describe(file, "pw", 64);
    const auto shown = w_->Session()->viewChanged;
    w_->Session()->viewChanged = [&, shown] {
      shown();
      if (w_->Session()->State().busy) w_->Action("acCancelAction")->trigger();
    };
    CreateAndWait();
    QVERIFY(prompter_->messages.empty());
    QCOMPARE(LogLinesWith(*w_, "Fehler beim Erstellen"), 1);
    QCOMPARE(LogLinesWith(*w_, EngineErrorText(100)), 1);
    QVERIFY(!w_->Session()->State().busy);
    QVERIFY(!w_->Session()->State().cancelJob);
  }

  // A container made from the browser with a key file opens through the password
  // prompt's key-file button, and one made by typing the key text as "$XX" escapes is the
  // same container password.
  void keyFileCreatesAndOpensAContainer() {
    QByteArray key(256, 0);
    for (int i = 0; i < 256; ++i) key[i] = static_cast<char>(i % 255 + 1);
    const QString keyFile = work_.filePath("Schluessel.twk");
    WriteFile(keyFile, key);
    const QString file = work_.filePath("MitSchluessel.twly");
    w_->VolumeCreation()->askNewVolume = [this, file,
                                          keyFile]() -> std::optional<NewVolumeRequest> {
      TfmNewPwd d(*prompter_);
      d.edtVespFileName->setText(file);
      d.SetKeyFileReader([&](QWidget* parent) {
        return ReadKeyFileForPrompt(
            *prompter_, parent, QString(), {}, {},
            [&](QWidget*, const QString&) { return std::optional<QString>(keyFile); });
      });
      d.btnKeyFile->click();
      if (!d.btnOK->isEnabled()) return std::nullopt;
      d.btnOK->click();
      NewVolumeRequest r;
      r.fileName = d.GetVolumeFileName();
      r.password = d.GetPassword();
      r.keyFileUsed = d.KeyFileUsed();
      r.sizeKB = d.GetVolumeSizeKB();
      return r;
    };
    prompter_->messageAnswers = {MessageAnswer::Yes};
    CreateAndWait();
    QCOMPARE(LogLinesWith(*w_, "erfolgreich erstellt"), 1);
    QVERIFY(w_->Session()->State().volumeOpen);
    QVERIFY(w_->Session()->FKeyFileUsed);
    w_->Action("acUnmount")->trigger();

    QString escaped;
    for (int i = 0; i < 100; ++i) {
      escaped += QString("$%1").arg(static_cast<uint8_t>(key[i]), 2, 16, QChar('0'));
    }
    const QString typed = work_.filePath("Getippt.twly");
    Describe(typed, escaped, 4);
    prompter_->messageAnswers = {MessageAnswer::No};
    CreateAndWait();
    w_.reset();

    KeyFilePrompter keyPrompter;
    keyPrompter.keyFile = keyFile;
    StartupOptions options;
    options.programFile = Bin() + "TWLZuvo";
    options.appDataDir = work_.filePath("config");
    TfmVBMain w(keyPrompter, options);
    QVERIFY(!w.StartupFailed());
    for (const QString& container : {file, typed}) {
      keyPrompter.files = {container};
      keyPrompter.messages.clear();
      w.Action("acOpenLocal")->trigger();
      QVERIFY2(keyPrompter.messages.empty(), qPrintable(keyPrompter.MessageTexts().join("|")));
      QVERIFY(w.Session()->State().volumeOpen);
      QVERIFY(w.Session()->FKeyFileUsed);
      w.Action("acUnmount")->trigger();
      CheckWithFsck(container, QString::fromLatin1(key.left(100).toHex()));
    }
  }

  // The program's own prompter gets the key-file dialog, which enables the button.
  void theWindowGivesThePromptItsKeyFileReader() {
    QtPrompter dialogs;
    StartupOptions options;
    options.programFile = Bin() + "TWLZuvo";
    options.appDataDir = work_.filePath("config");
    TfmVBMain w(dialogs, options);
    QVERIFY(static_cast<bool>(dialogs.keyFileReader));
    TPasswordDlg prompt(nullptr);
    prompt.keyFileReader = dialogs.keyFileReader;
    prompt.SetKeyFileButtonEnabled(true);
    QVERIFY(prompt.btnKeyDisk->isEnabled());
  }

 private:
  // The next dialog answer: a dialog filled in and confirmed with OK.
  void Describe(const QString& file, const QString& typed, int megabytes) {
    w_->VolumeCreation()->askNewVolume = [this, file, typed,
                                          megabytes]() -> std::optional<NewVolumeRequest> {
      TfmNewPwd d(*prompter_);
      d.sedtVespFileSize->setValue(megabytes);
      d.edtVespFileName->setText(file);
      d.edtpwd->setText(typed);
      d.edtpwdverify->setText(typed);
      if (!d.btnOK->isEnabled()) return std::nullopt;
      d.btnOK->click();
      NewVolumeRequest r;
      r.fileName = d.GetVolumeFileName();
      r.password = d.GetPassword();
      r.sizeKB = d.GetVolumeSizeKB();
      r.overwriteConfirmed = d.OverwriteConfirmed();
      return r;
    };
  }

  void CreateAndWait() {
    w_->Action("acCreateVespDrive")->trigger();
    QVERIFY(w_->VolumeCreation()->Running());
    QTRY_VERIFY_WITH_TIMEOUT(!w_->VolumeCreation()->Running(), 90000);
  }

  void CheckWithFsck(const QString& container, const QString& passwordHex) {
    const QString plain = work_.filePath("plain.img");
    QFile::remove(plain);
    QByteArray info, report;
    QVERIFY(Run(Bin() + "twl_make_container",
                {"extract", container, plain, "--password-hex", passwordHex}, &info));
    QVERIFY2(info.contains("cipher=12"), info.constData());
    QVERIFY(Run("fsck.fat", {"-n", plain}, &report));
  }

  static void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }

  QTemporaryDir work_;
  std::unique_ptr<ScriptedPrompter> prompter_;
  std::unique_ptr<TfmVBMain> w_;
};

QTEST_MAIN(VolumeCreationTest)
#include "volume_creation_test.moc"
