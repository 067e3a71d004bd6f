// The key-file dialog over key files written here from their layout: plain and encrypted
// ones, wrong sizes and passwords, validity periods, acceptance and the hand-over to the
// password prompt.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <cstring>

#include "browser/keyfile/KeyFile.h"
#include "browser/testing/ScriptedPrompter.h"
#include "browser/ui/dialogs/KeyDiskDlg.h"

using namespace vesp::browser;
using vesp::browser::testing::ScriptedPrompter;
namespace kf = vesp::keyfile;

namespace {

// Drives the key-file dialog TfmKeyDisk through key files written into the temporary directory
// dir_ by Write. In most tests a lambda replaces the dialog's file chooser, btnKeyDiskClick loads
// the file, and the test checks the prompter's recorded messages and password requests, the
// dialog's labels and flags, and the key text after Button1Click. Dos makes the packed dates that
// the encrypted records carry and that the replaced clock returns. Key makes a 256-byte patterned
// key, and Encrypted wraps it with a period and password through the key-file library.
// ScriptedPrompter answers the password prompts from its queued lists and records each message in
// place of a box.
uint32_t Dos(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  return kf::DosDateTimeOf(t);
}

// Fills 256 bytes with fill + i % 7, so with 'a' the bytes run a..g and byte 7 starts again at a;
// 256 is the size the dialog loads, while 255 is refused below.
QByteArray Key(char fill) {
  QByteArray key(256, fill);
  for (int i = 0; i < 256; ++i) key[i] = static_cast<char>(fill + i % 7);
  return key;
}

// The password goes in as raw bytes with an explicit length, so it need not be text in any
// particular encoding, as the Windows-1252 test relies on.
QByteArray Encrypted(const QByteArray& key, uint32_t from, uint32_t until,
                     const QByteArray& password) {
  kf::EncryptedKeyFileRecord record{};
  kf::BuildEncryptedKeyFile(reinterpret_cast<const uint8_t*>(key.constData()), from, until,
                            reinterpret_cast<const uint8_t*>(password.constData()),
                            static_cast<size_t>(password.size()), &record);
  return QByteArray(reinterpret_cast<const char*>(&record), sizeof record);
}

// Copies size() bytes instead of stopping at a zero byte, so a key text with an embedded zero
// compares whole against key.left(100).
QByteArray TextOf(const SecretBytes& s) {
  return QByteArray(s.c_str(), static_cast<qsizetype>(s.size()));
}

}  // namespace

class KeyDiskTest : public QObject {
  Q_OBJECT
 private slots:
  // Every test writes into this one directory, so if it could not be created each Write would fail
  // and return an empty path.
  void init() { QVERIFY(dir_.isValid()); }

  void plainKeyLoadsAndIsHandedOver() {
    const QString path = Write("schluessel.twk", Key('a'));
    ScriptedPrompter prompter;
    TfmKeyDisk d(prompter);
    // A sentinel, so the comparison below proves chooseFile ran and was given a start folder.
    QString startedIn = "unset";
    // The first open starts in this folder, as startedIn confirms.
    d.SetKeyDiskPath(dir_.path());
    d.chooseFile = [&](QWidget*, const QString& start) {
      startedIn = start;
      return std::optional<QString>(path);
    };
    d.btnKeyDiskClick();
    QCOMPARE(startedIn, dir_.path());
    QVERIFY(prompter.messages.empty());
    QVERIFY(!d.noKeyLoaded);
    QCOMPARE(d.stKeyFile->text(), QString("schluessel.twk"));
    // A plain key file carries no period, so both date fields read unbegrenzt.
    QCOMPARE(d.evon->text(), QString("unbegrenzt"));
    QCOMPARE(d.ebis->text(), QString("unbegrenzt"));
    const QByteArray key = Key('a');
    kf::THashManager hash;
    // The expected checksum is computed here from the same 256 bytes with a fresh THashManager.
    QCOMPARE(d.stHash->text(), QString::fromStdString(kf::KeyChecksum(
                                   reinterpret_cast<const uint8_t*>(key.constData()), hash)));
    QVERIFY(d.Button1->isEnabled());
    d.Button1Click();
    QVERIFY(d.KeyHandedOver());
    // Only the first 100 bytes of the 256-byte key are handed over as key text.
    QCOMPARE(TextOf(d.GetKeyText()), key.left(100));
    // The next open starts at the root, not in the key-file folder.
    d.chooseFile = [&](QWidget*, const QString& start) {
      startedIn = start;
      return std::nullopt;
    };
    d.btnKeyDiskClick();
    QCOMPARE(startedIn, QString("/"));
  }

  void wrongSizesAreRefused() {
    // 255 is one byte short, 285 is 29 bytes over, and 0 is empty; each must give exactly one
    // format message, leave nothing loaded, and keep Button1 disabled.
    for (const int size : {255, 285, 0}) {
      // Each round rewrites the same name; Write truncates, so nothing from the previous size
      // survives.
      const QString path = Write("falsch.twk", QByteArray(size, 'x'));
      ScriptedPrompter prompter;
      TfmKeyDisk d(prompter);
      d.chooseFile = [&](QWidget*, const QString&) { return std::optional<QString>(path); };
      d.btnKeyDiskClick();
      QCOMPARE(prompter.MessageTexts(), QStringList{"Schlüsseldatei hat falsches Format!"});
      QVERIFY(d.noKeyLoaded);
      QCOMPARE(d.stKeyFile->text(), QString::fromUtf8("keine Schlüsseldatei"));
      QVERIFY(!d.Button1->isEnabled());
      QVERIFY(d.GetKeyText().empty());
    }
  }

  void encryptedKeyAsksForItsPasswordInWindows1252() {
    // "Größe" as a German Windows hashed it.
    const QString path = Write("geheim.twk", Encrypted(Key('k'), Dos(2020, 1, 1), Dos(2020, 1, 1),
                                                       QByteArray("\x47\x72\xF6\xDF\x65")));
    ScriptedPrompter prompter;
    // The prompter types a Unicode string while the file was built from the raw bytes above, so
    // loading succeeds only if the dialog converts the typed text to those same bytes.
    prompter.passwords = {QString::fromUtf8("Größe")};
    TfmKeyDisk d(prompter);
    d.chooseFile = [&](QWidget*, const QString&) { return std::optional<QString>(path); };
    d.btnKeyDiskClick();
    QVERIFY2(prompter.messages.empty(), qPrintable(prompter.MessageTexts().join("|")));
    QCOMPARE(prompter.passwordRequests.size(), size_t(1));
    // While the prompt asks for the key file's own password, its key-file button stays disabled.
    QVERIFY(!prompter.passwordRequests[0].keyFileButtonEnabled);
    QCOMPARE(prompter.passwordRequests[0].caption,
             QString::fromUtf8("Passwort für Schlüsseldatei"));
    QVERIFY(!d.noKeyLoaded);
    QVERIFY(!d.keyInvalid);
    // From and until are the same date here, yet the key is neither invalid nor dated, so an equal
    // pair reads as unlimited.
    QCOMPARE(d.evon->text(), QString("unbegrenzt"));
    d.Button1Click();
    QCOMPARE(TextOf(d.GetKeyText()), Key('k').left(100));
  }

  void wrongKeyFilePasswordGivesTwoMessages() {
    // The answer differs from the stored password only in its first letter's case, so the
    // comparison is case-sensitive: a wrong-password message comes first, then the load failure.
    const QString path = Write("geheim.twk", Encrypted(Key('k'), 1, 2, "richtig"));
    ScriptedPrompter prompter;
    prompter.passwords = {QString("Richtig")};
    TfmKeyDisk d(prompter);
    d.chooseFile = [&](QWidget*, const QString&) { return std::optional<QString>(path); };
    d.btnKeyDiskClick();
    QCOMPARE(
        prompter.MessageTexts(),
        (QStringList{QString::fromUtf8("Das von Ihnen angegebene Schlüsselpasswort ist falsch!"),
                     QString::fromUtf8("Kann Schlüsseldatei nicht laden!")}));
    QVERIFY(d.noKeyLoaded);
  }

  void cancelledOrEmptyKeyFilePasswordLoadsNothingSilently() {
    const QString path = Write("geheim.twk", Encrypted(Key('k'), 1, 2, "pw"));
    // A cancelled prompt (no value) and an empty answer are both treated as giving up: no message
    // and no key.
    for (const std::optional<QString>& answer :
         {std::optional<QString>(), std::optional<QString>("")}) {
      ScriptedPrompter prompter;
      prompter.passwords = {answer};
      TfmKeyDisk d(prompter);
      d.chooseFile = [&](QWidget*, const QString&) { return std::optional<QString>(path); };
      d.btnKeyDiskClick();
      QVERIFY(prompter.messages.empty());
      QVERIFY(d.noKeyLoaded);
    }
  }

  // The period runs from 1 May to 1 June 2030. One day in is valid and shows its start as
  // 01.05.30, while the start day itself is not yet valid and the end day is already expired; both
  // of these show ungültig.
  void periodsDecideValidity_data() {
    QTest::addColumn<uint32_t>("now");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shownFrom");
    const uint32_t from = Dos(2030, 5, 1);
    QTest::newRow("inside") << Dos(2030, 5, 2) << QString() << QString("01.05.30");
    QTest::newRow("at its start") << from
                                  << QString::fromUtf8("Ihre Schlüsseldatei ist noch nicht gültig!")
                                  << QString::fromUtf8("ungültig");
    QTest::newRow("at its end") << Dos(2030, 6, 1)
                                << QString::fromUtf8("Ihre Schlüsseldatei ist abgelaufen!")
                                << QString::fromUtf8("ungültig");
  }
  void periodsDecideValidity() {
    QFETCH(uint32_t, now);
    QFETCH(QString, message);
    QFETCH(QString, shownFrom);
    const QString path =
        Write("zeit.twk", Encrypted(Key('z'), Dos(2030, 5, 1), Dos(2030, 6, 1), "pw"));
    ScriptedPrompter prompter;
    prompter.passwords = {QString("pw")};
    TfmKeyDisk d(prompter);
    // Replaces the dialog's clock so the period is judged against the row's date instead of today.
    d.now = [now] { return now; };
    d.chooseFile = [&](QWidget*, const QString&) { return std::optional<QString>(path); };
    d.btnKeyDiskClick();
    QCOMPARE(prompter.MessageTexts(), message.isEmpty() ? QStringList() : QStringList{message});
    QCOMPARE(d.evon->text(), shownFrom);
    QCOMPARE(d.keyInvalid, !message.isEmpty());
    QVERIFY(!d.noKeyLoaded);
    // Accepting checks validity again, so an invalid key adds a further message and hands nothing
    // over.
    d.Button1Click();
    if (message.isEmpty()) {
      // Dates show as day.month and a two-digit year, so 1 June 2030 reads 01.06.30.
      QCOMPARE(d.ebis->text(), QString("01.06.30"));
      QVERIFY(d.KeyHandedOver());
    } else {
      QCOMPARE(prompter.MessageTexts().last(), QString::fromUtf8("Schlüssel ist nicht gültig!"));
      QVERIFY(!d.KeyHandedOver());
      QVERIFY(d.GetKeyText().empty());
    }
  }

  // Shown for the password prompt: the file is opened at once and a valid key accepted a
  // second later; a key text acting with few bytes is reported.
  void promptReadsAcceptsAndWarnsOfAWeakKey() {
    QByteArray key = Key('w');
    // A zero at index 5 makes the key text act as five bytes long, so the weak-key callback
    // reports n = 5.
    key[5] = 0;
    const QString path = Write("schwach.twk", key);
    ScriptedPrompter prompter;
    // Starts far from the expected 5, so the comparison shows the callback actually ran.
    std::size_t weak = 1000;
    const SecretBytes text = ReadKeyFileForPrompt(
        prompter, nullptr, dir_.path(), {}, [&](std::size_t n) { weak = n; },
        [&](QWidget*, const QString&) { return std::optional<QString>(path); });
    // All 100 bytes still come back past the zero, and TextOf keeps them.
    QCOMPARE(TextOf(text), key.left(100));
    QCOMPARE(weak, size_t(5));
  }

 private:
  // Writes bytes under name in dir_, replacing any earlier file, and returns the path, or an empty
  // string if the file cannot be opened. The file closes when f leaves scope, before the dialog
  // reads it.
  QString Write(const QString& name, const QByteArray& bytes) {
    const QString path = dir_.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return QString();
    f.write(bytes);
    return path;
  }

  QTemporaryDir dir_;
};

QTEST_MAIN(KeyDiskTest)
#include "key_disk_test.moc"
