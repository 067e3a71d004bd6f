// The new-container dialog: the rating table, the password bytes as a German Windows types
// them, the OK rule and the Enter-key explanations, the four queries. Under a virtual X
// display it also saves a screenshot of the dialog.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>
#include <cmath>

#include "browser/model/base/PasswordText.h"
#include "browser/model/volume/PasswordRating.h"
#include "browser/testing/ScriptedPrompter.h"
#include "browser/ui/dialogs/NewVolumeDlg.h"

using namespace vesp::browser;
using vesp::browser::testing::ScriptedPrompter;

namespace {

// Copies exactly size() bytes, so zero bytes inside a secret survive the comparison.
QByteArray BytesOf(const SecretBytes& s) {
  return QByteArray(s.c_str(), static_cast<qsizetype>(s.size()));
}

std::string Repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

}  // namespace

class NewVolumeTest : public QObject {
  Q_OBJECT
 private slots:
  // Rows give password bytes, key bits and rating. Bits are the length times log2 of the summed
  // sizes of the classes present, rounded up: lower 26, upper 26, digits 10, special 42, other 151
  // (177 = 26 + 151, 69 = 26 + 42). "abc" gives 3 × 4.70 ≈ 14.1, so 15.
  void ratingTable_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("rating");
    QTest::newRow("three lower") << QByteArray("abc") << 15 << 1;
    // Four classes give 104 symbols; 10 × log2 104 ≈ 67.004 rounds up to 68.
    QTest::newRow("ten of four classes") << QByteArray("aB3!cD4?eF") << 68 << 3;
    // All five classes sum to 255; 5 × log2 255 ≈ 39.97 rounds up to 40, which is rating 2.
    QTest::newRow("five classes, 0xFF other") << QByteArray("aB3!\xFF") << 40 << 2;
    QTest::newRow("twelve digits") << QByteArray("123456789012") << 40 << 2;
    // 11 × log2 10 ≈ 36.5 gives 37 and stays at rating 1, while twelve digits reach 40 and rating
    // 2.
    QTest::newRow("eleven digits") << QByteArray("12345678901") << 37 << 1;
    QTest::newRow("dollar is other") << QByteArray("a$") << 15 << 1;  // 2 x log2(177)
    QTest::newRow("blank is other") << QByteArray("a ") << 15 << 1;
    QTest::newRow("dollar is not special") << QByteArray("a!") << 13 << 1;  // 2 x log2(69)
    QTest::newRow("euro is special") << QByteArray("a\x80") << 13 << 1;     // 2 x log2(69)
    // Seven special bytes: 7 × log2 42 ≈ 37.75, so 38.
    QTest::newRow("umlauts are special") << QByteArray("\xC4\xD6\xDC\xDF\xE4\xF6\xFC") << 38 << 1;
    // Band edges: digits give ceil(n x log2 10), lower case ceil(n x log2 26).
    QTest::newRow("19 digits") << QByteArray(Repeat('1', 19).c_str()) << 64 << 3;
    QTest::newRow("24 digits") << QByteArray(Repeat('1', 24).c_str()) << 80 << 4;
    // 29 × 3.32 ≈ 96.3 gives 97; the 59-digit row gives 195.99, so 196, still rating 8.
    QTest::newRow("29 digits") << QByteArray(Repeat('1', 29).c_str()) << 97 << 5;
    QTest::newRow("39 digits") << QByteArray(Repeat('1', 39).c_str()) << 130 << 6;
    QTest::newRow("48 digits") << QByteArray(Repeat('1', 48).c_str()) << 160 << 7;
    QTest::newRow("59 digits") << QByteArray(Repeat('1', 59).c_str()) << 196 << 8;
    // 32 × log2 255 ≈ 255.8 gives 256 and rating 9; the 31-byte row gives 247.8, so 248, still
    // rating 8.
    QTest::newRow("32 bytes of all classes")
        << QByteArray("aB3!\xFF" + QByteArray(27, 'x')) << 256 << 9;
    QTest::newRow("31 bytes of all classes")
        << QByteArray("aB3!\xFF" + QByteArray(26, 'x')) << 248 << 8;
  }
  void ratingTable() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, bits);
    QFETCH(int, rating);
    const PasswordRatingResult r =
        RatePassword(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    QCOMPARE(r.bits, bits);
    QCOMPARE(r.rating, rating);
    // The dialog's text for each rating comes from the same RatingMessage.
    QCOMPARE(r.message, RatingMessage(rating));
  }

  void ratingMessagesAreTheProgramsOwn() {
    // An empty password gets zero bits, rating 0 and its own message.
    const PasswordRatingResult empty = RatePassword({});
    QCOMPARE(empty.bits, 0);
    QCOMPARE(empty.rating, 0);
    QCOMPARE(empty.message, QString("Sie haben kein Passwort angegeben"));
    QCOMPARE(RatingMessage(1), QString("Das Passwort bietet keinerlei Schutz"));
    QCOMPARE(RatingMessage(9), QString("Das Passwort bietet maximalen Schutz"));
    QVERIFY(RatingMessage(5).endsWith(QString::fromUtf8("das Rezept für Coca-Cola zu schützen.")));
    QVERIFY(RatingMessage(4).contains(QString::fromUtf8("Langfristige Geschäftsplannungen")));
  }

  // Exactly 42 byte values are special, the 42 in the 69 above; '$', the blank and all control
  // bytes are not, while several high Windows-1252 bytes are.
  void specialCharactersAreExactlyTheFortyTwo() {
    int members = 0;
    for (int b = 0; b < 256; ++b) members += IsSpecialChar(static_cast<uint8_t>(b)) ? 1 : 0;
    QCOMPARE(members, 42);
    QVERIFY(!IsSpecialChar('$'));
    QVERIFY(!IsSpecialChar(' '));
    for (int b = 0; b < 32; ++b) QVERIFY(!IsSpecialChar(static_cast<uint8_t>(b)));
    for (uint8_t b : {0x80, 0xA7, 0xB0, 0xB4, 0xC4, 0xD6, 0xDC, 0xDF, 0xE4, 0xF6, 0xFC}) {
      QVERIFY(IsSpecialChar(b));
    }
  }

  void typedTextBecomesWindows1252Bytes() {
    // Typed text becomes one Windows-1252 byte per character: "€" is 0x80, "ö" 0xF6, "ß" 0xDF.
    QCOMPARE(BytesOf(DecodePasswordText(QString::fromUtf8("€")).bytes), QByteArray("\x80"));
    QCOMPARE(BytesOf(DecodePasswordText(QString::fromUtf8("Größe")).bytes),
             QByteArray("\x47\x72\xF6\xDF\x65"));
  }

  void emptyDialog() {
    ScriptedPrompter prompter;
    // A fresh dialog counts as cancelled until OK is pressed.
    TfmNewPwd d(prompter);
    QCOMPARE(d.windowTitle(), QString("Neues Vesp Laufwerk"));
    QVERIFY(!d.btnOK->isEnabled());
    QVERIFY(d.IsCancelled());
    // The first text ends in "!"; once the password is typed and cleared, the recomputed text has
    // none.
    QCOMPARE(d.stBewertung->text(), QString("Sie haben kein Passwort angegeben!"));
    // The size spin box runs from 4 to 4095; the chosen value is later multiplied by 1024 into
    // kilobytes.
    QCOMPARE(d.sedtVespFileSize->minimum(), 4);
    QCOMPARE(d.sedtVespFileSize->maximum(), 4095);
    QCOMPARE(d.sedtVespFileSize->value(), 4);
    QCOMPARE(d.edtVespFileName->placeholderText(), QString("Speicherort Laufwerk"));
    QVERIFY(d.TextHidden());
    d.edtpwd->setText("x");
    d.edtpwd->clear();
    QCOMPARE(d.stBewertung->text(), QString("Sie haben kein Passwort angegeben"));
    QCOMPARE(d.lblLength->text(), QString("(0 Zeichen)"));
    QCOMPARE(d.lblKey->text(), QString::fromUtf8("Schlüssellänge 0 [Bit]"));
    QCOMPARE(d.pbpwd->value(), 0);
  }

  void ratingFollowsTheDecodedPassword() {
    ScriptedPrompter prompter;
    TfmNewPwd d(prompter);
    d.edtpwd->setText("abc");
    QCOMPARE(d.lblLength->text(), QString("(3 Zeichen)"));
    QCOMPARE(d.lblKey->text(), QString::fromUtf8("Schlüssellänge 15 [Bit]"));
    QCOMPARE(d.pbpwd->value(), 15);
    QCOMPARE(d.stBewertung->text(), RatingMessage(1));
    // "$41" is one character, "$$" one dollar sign (other).
    d.edtpwd->setText("$41$$");
    QCOMPARE(d.lblLength->text(), QString("(2 Zeichen)"));
    QCOMPARE(d.lblKey->text(), QString::fromUtf8("Schlüssellänge 15 [Bit]"));  // 2 x log2(177)
    // 45 bytes over 255 symbols: 45 × 7.994 ≈ 359.7, so 360. The bar followed the bits (15) above
    // but stops at 100.
    d.edtpwd->setText(QString::fromUtf8("aB3!ÿ") + QString(40, 'x'));
    QCOMPARE(d.pbpwd->value(), 100);  // 360 bits: a full bar
    QCOMPARE(d.lblKey->text(), QString::fromUtf8("Schlüssellänge 360 [Bit]"));
  }

  // OK needs a file name, a password and an identical repetition.
  void okRule() {
    ScriptedPrompter prompter;
    TfmNewPwd d(prompter);
    d.edtpwd->setText("Geheim");
    d.edtpwdverify->setText("Geheim");
    QVERIFY(!d.btnOK->isEnabled());  // no file name
    // The placeholder text, even with blanks around it, counts as no name.
    d.edtVespFileName->setText("  Speicherort Laufwerk ");
    QVERIFY(!d.btnOK->isEnabled());  // the empty text is no name
    d.edtVespFileName->setText("/tmp/neu.twly");
    QVERIFY(d.btnOK->isEnabled());  // follows the name as it changes
    d.edtpwdverify->setText("geheim");
    QVERIFY(!d.btnOK->isEnabled());  // differs by case
    d.edtpwdverify->setText("Geheim");
    QVERIFY(d.btnOK->isEnabled());
    d.edtVespFileName->setText("   ");
    QVERIFY(!d.btnOK->isEnabled());
  }

  // Rows give typed text and the expected refusal; an empty reason means the password is usable.
  // The limit is 100 bytes after decoding: 100 escapes (300 characters) are allowed, 101 are not.
  // "$00" decodes to a zero byte, and Ω has no Windows-1252 byte.
  void passwordsTheEnginesCouldNotUseKeepOkDisabled_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("reason");
    QTest::newRow("101 bytes") << QString(101, 'a') << PasswordTooLongText();
    QTest::newRow("100 bytes from escapes") << QString("$41").repeated(100) << QString();
    QTest::newRow("101 from escapes") << QString("$41").repeated(101) << PasswordTooLongText();
    QTest::newRow("zero byte") << QString("abc$00def") << PasswordZeroByteText();
    QTest::newRow("outside Windows-1252")
        << QString::fromUtf8("aΩb") << RefusedPasswordCharacterText(2);
    QTest::newRow("100 bytes") << QString(100, 'a') << QString();
  }
  void passwordsTheEnginesCouldNotUseKeepOkDisabled() {
    QFETCH(QString, typed);
    QFETCH(QString, reason);
    ScriptedPrompter prompter;
    TfmNewPwd d(prompter);
    d.edtVespFileName->setText("/tmp/neu.twly");
    d.edtpwd->setText(typed);
    d.edtpwdverify->setText(typed);
    QCOMPARE(d.btnOK->isEnabled(), reason.isEmpty());
    QCOMPARE(d.PasswordProblem(), reason);
    if (!reason.isEmpty()) QCOMPARE(d.stBewertung->text(), reason);
    // A refused 101-byte password still shows its bits: 101 × log2 26 ≈ 474.7, so 475.
    if (typed.size() == 101)
      QCOMPARE(d.lblKey->text(), QString::fromUtf8("Schlüssellänge 475 [Bit]"));
  }

  // Enter moves from the password to its repetition; from there it names the first missing or
  // wrong entry in a message and focuses the field concerned, and once all is valid it focuses OK.
  void enterKeyMovesOnOrExplains() {
    ScriptedPrompter prompter;
    TfmNewPwd d(prompter);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    d.activateWindow();
    d.edtpwd->setFocus();
    QTest::keyClick(d.edtpwd, Qt::Key_Return);
    // The focus change is waited for rather than read at once.
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(d.edtpwdverify));
    // The focused edit is coloured, the one left behind gets its usual colour back.
    QCOMPARE(d.edtpwdverify->palette().color(QPalette::Base), QColor(255, 106, 106));
    QCOMPARE(d.edtpwd->palette().color(QPalette::Base),
             QApplication::palette().color(QPalette::Base));

    QTest::keyClick(d.edtpwdverify, Qt::Key_Return);
    // The file name is checked first, then whether a password exists, then whether both fields
    // agree.
    QCOMPARE(prompter.MessageTexts().value(0),
             QString::fromUtf8(
                 "Sie müssen einen Namen und den Speicherort für das Laufwerk festlegen!"));
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(d.edtVespFileName));

    d.edtVespFileName->setText("/tmp/neu.twly");
    QTest::keyClick(d.edtpwdverify, Qt::Key_Return);
    QCOMPARE(prompter.MessageTexts().value(1),
             QString::fromUtf8("Sie müssen ein Passwort angeben!"));

    d.edtpwd->setText("eins");
    d.edtpwdverify->setText("zwei");
    QTest::keyClick(d.edtpwdverify, Qt::Key_Return);
    QCOMPARE(prompter.MessageTexts().value(2),
             QString::fromUtf8("Die Angaben in den beiden Passwortfeldern stimmen nicht überein!"));

    d.edtpwdverify->setText("eins");
    QTest::keyClick(d.edtpwdverify, Qt::Key_Return);
    // With everything valid no fourth message appears.
    QCOMPARE(prompter.messages.size(), size_t(3));
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(d.btnOK));
    QVERIFY(d.isVisible());  // Enter never confirms by itself
  }

  void showAndHideSwitchBothEdits() {
    ScriptedPrompter prompter;
    TfmNewPwd d(prompter);
    // One button switches the echo mode of both edits together.
    d.btnpwdchar->click();
    QCOMPARE(d.edtpwd->echoMode(), QLineEdit::Normal);
    QCOMPARE(d.edtpwdverify->echoMode(), QLineEdit::Normal);
    d.btnpwdchar->click();
    QCOMPARE(d.edtpwd->echoMode(), QLineEdit::Password);
    QCOMPARE(d.edtpwdverify->echoMode(), QLineEdit::Password);
  }

  void okHandsOverDecodedBytesAndTheSize() {
    ScriptedPrompter prompter;
    TfmNewPwd d(prompter);
    d.edtVespFileName->setText("/tmp/neu.twly");
    // Decodes to "Größe" (5 bytes), 0x80, 'A' from "$41" and '$' from "$$": 8 bytes.
    d.edtpwd->setText(QString::fromUtf8("Größe€$41$$"));
    d.edtpwdverify->setText(QString::fromUtf8("Größe€$41$$"));
    d.sedtVespFileSize->setValue(4095);
    d.btnOK->click();
    QVERIFY(!d.IsCancelled());
    QCOMPARE(BytesOf(d.GetPassword()), QByteArray("\x47\x72\xF6\xDF\x65\x80\x41$"));
    // 4095 × 1024 = 4193280.
    QCOMPARE(d.GetVolumeSizeKB(), uint64_t{4193280});
    QCOMPARE(d.GetVolumeFileName(), QString("/tmp/neu.twly"));
    // Pressing OK clears both edits, so the typed text stays only in the returned bytes.
    QVERIFY(d.edtpwd->text().isEmpty());
    QVERIFY(d.edtpwdverify->text().isEmpty());

    TfmNewPwd small(prompter);
    // The default size 4 gives 4 × 1024 = 4096.
    QCOMPARE(small.GetVolumeSizeKB(), uint64_t{4096});
    small.AdvGlowButton3->click();
    QVERIFY(small.IsCancelled());
    // A cancelled dialog hands over no password.
    QVERIFY(small.GetPassword().empty());
  }

  void aKeyFileTakesThePlaceOfTheTypedPassword() {
    ScriptedPrompter prompter;
    TfmNewPwd d(prompter);
    // The key-file button is enabled only once a reader has been set.
    QVERIFY(!d.btnKeyFile->isEnabled());  // no reader, no button
    QByteArray key(100, 'k');
    key[60] = 0;  // acts with its first 60 bytes
    std::optional<QByteArray> next = key;
    // The reader copies all 100 bytes; an empty result stands for a cancelled choice.
    d.SetKeyFileReader([&](QWidget*) {
      SecretBytes text;
      if (next) text = SecretBytes::CopyOf(next->constData(), 100);
      return text;
    });
    QVERIFY(d.btnKeyFile->isEnabled());
    d.edtVespFileName->setText("/tmp/neu.twly");
    d.edtpwd->setText("getippt");
    d.btnKeyFile->click();
    QVERIFY(d.KeyFileUsed());
    QVERIFY(d.edtpwd->text().isEmpty());
    QVERIFY(!d.edtpwd->isEnabled() && !d.edtpwdverify->isEnabled());
    QCOMPARE(d.lblLength->text(), QString("(60 Zeichen)"));
    // The zero byte ends the rated part: 60 lower-case letters, and 60 × 4.70 ≈ 282.02 rounds up
    // to 283.
    QCOMPARE(d.lblKey->text(), QString::fromUtf8("Schlüssellänge 283 [Bit]"));  // 60 x log2(26)
    QVERIFY(d.btnOK->isEnabled());

    // A key whose text begins with a zero byte would be an empty password.
    key[0] = 0;
    next = key;
    d.btnKeyFile->click();
    QVERIFY(!d.btnOK->isEnabled());
    QCOMPARE(d.stBewertung->text(), KeyFileEmptyPasswordText());

    // Cancelled: back to typing.
    next.reset();
    d.btnKeyFile->click();
    QVERIFY(!d.KeyFileUsed());
    QVERIFY(d.edtpwd->isEnabled());
    QVERIFY(!d.btnOK->isEnabled());

    // Restoring the first byte leaves the zero at index 60, and OK still hands over the whole key.
    key[0] = 'k';
    next = key;
    d.btnKeyFile->click();
    d.btnOK->click();
    QCOMPARE(BytesOf(d.GetPassword()), key);  // all 100 bytes, as the key file gives them
  }

  // OverwriteConfirmed holds only for a name taken from the chooser, for a file that exists, and
  // while the edit still shows that name.
  void browsedNameCountsAsConfirmedOnlyWhileUnchanged() {
    QTemporaryDir dir;
    const QString existing = dir.filePath("alt.twly");
    QFile f(existing);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    ScriptedPrompter prompter;
    TfmNewPwd d(prompter);
    d.chooseFile = [&](QWidget*, const QString&) { return std::optional<QString>(existing); };
    d.btnVespFileName->click();
    QCOMPARE(d.GetVolumeFileName(), existing);
    QVERIFY(d.OverwriteConfirmed());
    d.edtVespFileName->setText(existing + "x");
    QVERIFY(!d.OverwriteConfirmed());
    d.chooseFile = [&](QWidget*, const QString&) {
      return std::optional<QString>(dir.filePath("neu.twly"));
    };
    d.btnVespFileName->click();
    QVERIFY(!d.OverwriteConfirmed());  // nothing there to replace
  }

  void screenshotUnderAVirtualDisplay() {
    // Skips on any platform but xcb; the PNG is written into the folder named by VESP_BINARY_DIR.
    if (QGuiApplication::platformName() != "xcb") QSKIP("screenshot only on a virtual X display");
    ScriptedPrompter prompter;
    TfmNewPwd d(prompter);
    d.edtVespFileName->setText("/home/anna/Tresor.twly");
    d.SetKeyFileReader([](QWidget*) { return SecretBytes(); });
    d.edtpwd->setText(QString::fromUtf8("Größe€!Kl4r"));
    d.edtpwdverify->setText(QString::fromUtf8("Größe€!Kl4r"));
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    // A short wait after exposure gives the window time to paint before it is grabbed.
    QTest::qWait(200);
    const QString shot = qEnvironmentVariable("VESP_BINARY_DIR") + "/TWLZuvo-new-volume.png";
    QVERIFY(d.grab().save(shot));
  }
};

// The dialogs are widgets, so this main creates a full application.
QTEST_MAIN(NewVolumeTest)
#include "new_volume_test.moc"
