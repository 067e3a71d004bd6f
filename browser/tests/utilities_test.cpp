#include "browser/model/base/LocalFiles.h"
#include "browser/model/base/PasswordText.h"
#include "browser/model/base/Texts.h"
#include "browser/model/base/VolumePath.h"
#include "browser/model/engines/EngineDates.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace vesp::browser;

class UtilitiesTest : public QObject {
  Q_OBJECT
 private slots:
  void byteSizes_data() {
    QTest::addColumn<bool>("english");
    QTest::addColumn<bool>("shortUnits");
    QTest::addColumn<qlonglong>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("gb and mb short") << false << true << 1610612736LL << "1 GB 512 MB";
    QTest::newRow("kb long german") << false << false << 1536LL << "1 Kilobyte und 512 Byte";
    QTest::newRow("three units short") << false << true << 1073742849LL << "1 GB 1 KB 1 B";
    QTest::newRow("zero") << false << true << 0LL << "";
    QTest::newRow("negative") << true << false << -5LL << "";
    QTest::newRow("1023 short") << false << true << 1023LL << "1023 B";
    QTest::newRow("1 GiB long english") << true << false << (1LL << 30) << "1 Gigabyte";
    QTest::newRow("english joiner") << true << false << 1025LL << "1 Kilobyte and 1 Byte";
  }
  void byteSizes() {
    QFETCH(bool, english);
    QFETCH(bool, shortUnits);
    QFETCH(qlonglong, value);
    QFETCH(QString, text);
    QCOMPARE(FormatByteSize(english, shortUnits, value), text);
  }

  void passwordEscapes_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("hex escape") << "a$41b" << QByteArray("aAb");
    QTest::newRow("dollar dollar") << "$$" << QByteArray("$");
    QTest::newRow("invalid escape copied") << "$4G1" << QByteArray("$4G1");
    QTest::newRow("cut short keeps text") << "ab$4" << QByteArray("ab$4");
    QTest::newRow("lone dollar at end") << "ab$" << QByteArray("ab$");
    QTest::newRow("invalid then valid") << "$ZZ$41" << QByteArray("$ZZA");
    QTest::newRow("lower case hex") << "$ff" << QByteArray("\xff");
    QTest::newRow("raw byte stays raw") << "$80" << QByteArray("\x80");
    QTest::newRow("umlauts in windows-1252")
        << QString::fromUtf8("Größe") << QByteArray("\x47\x72\xF6\xDF\x65");
    QTest::newRow("euro sign") << QString::fromUtf8("€") << QByteArray("\x80");
    QTest::newRow("zero byte escape") << "a$00b" << QByteArray("a\0b", 3);
  }
  void passwordEscapes() {
    QFETCH(QString, typed);
    QFETCH(QByteArray, bytes);
    const DecodedPassword d = DecodePasswordText(typed);
    QVERIFY(d.ok);
    QCOMPARE(QByteArray(d.bytes.c_str(), static_cast<qsizetype>(d.bytes.size())), bytes);
    QCOMPARE(d.count, static_cast<size_t>(bytes.size()));
  }

  void passwordOutsideWindows1252IsRefused() {
    // typed text, position of the refused character (0: accepted)
    const std::pair<QString, qsizetype> cases[] = {
        {QString::fromUtf8("abcĀ"), 4}, {QString::fromUtf8("x😀"), 2},
        {QString::fromUtf8("😀😀Ā"), 1},  {QString::fromUtf8("a😀Āb"), 2},
        {QString::fromUtf8("$4Ā"), 3},  {QString::fromUtf8("€$"), 0}};  // cut short: whole text
    for (const auto& [typed, position] : cases) {
      const DecodedPassword d = DecodePasswordText(typed);
      if (position == 0) {
        QVERIFY(d.ok);
        continue;
      }
      QVERIFY2(!d.ok, qPrintable(typed));
      QVERIFY(d.bytes.empty());
      QCOMPARE(d.refusedPosition, position);
      // The message names the position, never the character nor any other part.
      const QString text = RefusedPasswordCharacterText(d.refusedPosition);
      QVERIFY(text.contains(QString::number(position)));
      QVERIFY(!text.contains(d.refused));
      for (QChar c : typed) {
        if (c.unicode() > 0x7f || c == u'$') QVERIFY2(!text.contains(c), qPrintable(typed));
      }
    }
  }

  void volumePaths() {
    QCOMPARE(JoinPath(QString(), "x"), QString("x"));
    QCOMPARE(JoinPath("a", QString()), QString("a"));
    QCOMPARE(JoinPath("a", "b"), QString("a\\b"));
    QCOMPARE(JoinPath("a\\", "b"), QString("a\\b"));
    QCOMPARE(SplitLastComponent("x").first, QString());
    QCOMPARE(SplitLastComponent("x").rest, QString("x"));
    QCOMPARE(SplitLastComponent("a\\b\\c").first, QString("a\\b"));
    QCOMPARE(SplitLastComponent("a\\b\\c").rest, QString("c"));
    QCOMPARE(SplitFirstComponent("a\\b\\c").first, QString("a"));
    QCOMPARE(SplitFirstComponent("a\\b\\c").rest, QString("b\\c"));
    QCOMPARE(SplitFirstComponent("a").rest, QString());
  }

  void names() {
    QCOMPARE(SplitNameExt("a.gz.gz").base, QString("a.gz"));
    QCOMPARE(SplitNameExt("a.gz.gz").extension, QString("gz"));
    QCOMPARE(SplitNameExt(".profile").base, QString());
    QCOMPARE(SplitNameExt(".profile").extension, QString("profile"));
    QCOMPARE(SplitNameExt("README").extension, QString());
    QCOMPARE(JoinNameExt("a", QString()), QString("a"));
    QCOMPARE(JoinNameExt("a", "txt"), QString("a.txt"));
    QCOMPARE(FileNamePart("/home/u/c.twly"), QString("c.twly"));
    QCOMPARE(FileNamePart("c.twly"), QString("c.twly"));
  }

  void texts() {
    QCOMPARE(SplitAtChar("/a//b/", '/'), (QStringList{"", "a", "", "b"}));
    QCOMPARE(SplitAtChar("", '/'), QStringList());
    QCOMPARE(StripBackslash("ab/"), QString("ab"));
    QCOMPARE(StripBackslash("a/"), QString("a/"));
    QCOMPARE(AddBackslash(QString()), QString());
    QCOMPARE(AddBackslash("x"), QString("x/"));
    QCOMPARE(AddBackslash("x/"), QString("x/"));
    QCOMPARE(TextBefore("k=v", "="), QString("k"));
    QCOMPARE(TextAfter("k=v", "="), QString("v"));
    QCOMPARE(TextAfter("kv", "="), QString("kv"));
    QCOMPARE(TextAfterOrEmpty("kv", "="), QString());
    QCOMPARE(TrimAtNul(QString("ab") + QChar(0) + "c"), QString("ab"));
    QCOMPARE(ReverseText("abc"), QString("cba"));
    QCOMPARE(HtmlEscape("<b>&\""), QString("&lt;b&gt;&amp;&quot;"));
  }

  void engineDates() {
    const TWLDateTime d{2015, 3, 5, 14, 7, 9, 42};
    const QDateTime v = EngineDateToDateTime(d);
    QCOMPARE(v, QDateTime(QDate(2015, 3, 5), QTime(14, 7, 9, 42)));
    const TWLDateTime back = DateTimeToEngineDate(v);
    QCOMPARE(back.year, uint16_t(2015));
    QCOMPARE(back.day, uint16_t(5));
    QCOMPARE(back.second, uint16_t(9));
    QCOMPARE(back.hundredths, uint8_t(0));
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    QVERIFY(EngineDateToDateTime(TWLDateTime{2015, 13, 40, 0, 0, 0, 0}) >= before);
    QCOMPARE(int(DateTimeToEngineDate(QDateTime()).year), QDate::currentDate().year());
  }

  void fileSizes() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QCOMPARE(GetFileSizeOf(dir.filePath("missing")), qint64(-1));
    QCOMPARE(GetFileSize64(dir.filePath("missing")), quint64(0));
    QVERIFY(WriteStringToFile(dir.filePath("empty"), QByteArray()));
    QCOMPARE(GetFileSizeOf(dir.filePath("empty")), qint64(0));
    QVERIFY(WriteStringToFile(dir.filePath("five"), "12345"));
    QCOMPARE(GetFileSizeOf(dir.filePath("five")), qint64(5));
    QCOMPARE(TotalFileSize({dir.filePath("five"), dir.filePath("five"), dir.filePath("missing")}),
             quint64(10));
    bool ok = false;
    QCOMPARE(ReadFileToString(dir.filePath("five"), &ok), QByteArray("12345"));
    QVERIFY(ok);
    ReadFileToString(dir.filePath("missing"), &ok);
    QVERIFY(!ok);
    const QString temp = MakeTempFileName("vesp");
    QVERIFY(!temp.isEmpty());
    QVERIFY(QFileInfo(temp).isFile());
    QFile::remove(temp);
  }
};

QTEST_GUILESS_MAIN(UtilitiesTest)
#include "utilities_test.moc"
