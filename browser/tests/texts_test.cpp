/*
 * Checks that engine error codes and statuses turn into fixed user texts, that those text tables
 * agree with the status headers read from the source tree, and that engine timestamps are
 * formatted for display. NamesIn scans a header for name/number pairs. The two consistency tests
 * use it in both directions: every named code must have a proper text, and every code that has a
 * text must be named. The other tests are Qt data-driven: each `_data` slot adds rows, and its
 * partner slot runs once per row, fetching the row's values.
 */
#include "browser/model/engines/EngineTexts.h"
#include "browser/model/engines/TWLFlatEngine.h"
#include "browser/model/engines/TWLInterfaceDyn.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <map>

using namespace vesp::browser;

namespace {

// The names a status header gives, by number (the first name of a number); the pattern
// captures the name, then the number.
std::map<int, QString> NamesIn(const QString& header, const QString& pattern) {
  std::map<int, QString> names;
  // The header path is relative to the source tree given by VESP_SOURCE_DIR, so the test reads the
  // headers the engines were built from.
  QFile f(qEnvironmentVariable("VESP_SOURCE_DIR") + "/" + header);
  // A header that cannot be opened yields an empty map; the callers' size checks then fail rather
  // than passing vacuously.
  if (!f.open(QIODevice::ReadOnly)) return names;
  const QString text = QString::fromUtf8(f.readAll());
  for (auto it = QRegularExpression(pattern).globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    // Capture 2 is the number and capture 1 the name: "TWL_STATUS_X = -5" becomes key -5 with name
    // "TWL_STATUS_X". emplace leaves an existing key alone, so when two names share a number, the
    // first one in the file is kept.
    names.emplace(m.captured(2).toInt(), m.captured(1));
  }
  return names;
}

}  // namespace

class TextsTest : public QObject {
  Q_OBJECT
 private slots:
  // Known raw codes map to their texts, word for word. Codes in the gaps (0, 3, 11, 13) and
  // outside the table (-1, 102) fall back to one shared text.
  void rawEngineTexts_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("1") << 1 << "Not enought memory to complete this operation.";
    QTest::newRow("2") << 2 << "File broken: cluster count and file size do not match.";
    QTest::newRow("4") << 4 << "File already exists.";
    QTest::newRow("5") << 5 << "Disk I/O error.";
    QTest::newRow("6") << 6 << "Invalid file name.";
    QTest::newRow("7") << 7 << "Invalid arguments in VespRaw library call.";
    QTest::newRow("8") << 8 << "Not enought free space.";
    QTest::newRow("9") << 9 << "FAT structure corrupt.";
    QTest::newRow("10") << 10
                        << "Minimal cluster count for FAT32 image is 65525. Image file too small.";
    QTest::newRow("12") << 12 << "File not found.";
    QTest::newRow("100") << 100 << "Size exceedes allowed maximum of 4 Gb";
    QTest::newRow("101") << 101 << "Not enough free space available.";
    // Each unknown code gets its own row name, so a failing row points at the exact code.
    for (int unknown : {0, 3, 11, 13, -1, 102}) {
      QTest::newRow(qPrintable(QString("unknown %1").arg(unknown)))
          << unknown << "Unknown Errorcode.";
    }
  }
  void rawEngineTexts() {
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(RawEngineErrorText(code), text);
  }

  // ErrorText appends " - Fehlercode N" to the status text, or returns "Fehlercode N" alone when
  // there is no text (5000). The rows show that the text itself is kept verbatim: embedded codes,
  // tabs, CR/LF, quotes and HTML markup all survive, and two statuses may share one text.
  void engineStatusTexts_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");
    QTest::newRow("wrong password") << 3 << "Fehlerhaftes Passwort - Fehlercode 3";
    QTest::newRow("code inside the text")
        << 6002 << "Fehler beim Erstellen des Mobilen Vesp Laufwerks Code:6002 - Fehlercode 6002";
    QTest::newRow("no text") << 5000 << "Fehlercode 5000";
    QTest::newRow("negative") << -99 << "Allgemeiner Fehler - Fehlercode -99";
    QTest::newRow("shared text 17")
        << 17
        << "Treiber antwortet nicht. Wahrscheinlich ist der Treiber nicht richtig installiert. "
           "Führen Sie die Tarnwillow Installation erneut aus - Fehlercode 17";
    QTest::newRow("shared text 18")
        << 18
        << "Treiber antwortet nicht. Wahrscheinlich ist der Treiber nicht richtig installiert. "
           "Führen Sie die Tarnwillow Installation erneut aus - Fehlercode 18";
    QTest::newRow("tab and code")
        << 6057
        << "Kann Sicherung nicht zurückschreiben. Ggf. besitzen Sie keine Schreibrechte für die "
           "Datei oder Sie ist bereits geöffnet!\tFehlernummer 6057 - Fehlercode 6057";
    QTest::newRow("quotes")
        << 83
        << "Unter Vista und höher benötigt die Anwendung Administratorrechte!\r\nStarten Sie "
           "die Anwendung aus dem Kontextmenü mit \"Als Administrator ausführen\"!. - "
           "Fehlercode 83";
    QTest::newRow("4503") << 4503
                          << "Hostname kann nicht aufgelöst werden Code:4503 - Fehlercode 4503";
    QTest::newRow("8100")
        << 8100
        << "Kann kein Wachsendes Laufwerk erstellen. Mögliche Ursache: Ziel kein NTFS, zu wnig "
           "Speicherplatz oder Rechte des Nutzers unzureichend - Fehlercode 8100";
    QTest::newRow("markup kept")
        << 7
        << "Auf dem Laufwerk sind noch <b>Dateien geöffnet</b>. Schließen Sie alle "
           "Anwendungen, die auf das geladene Laufwerk zugreifen. Oft blockiert auch ein "
           "Fenster des <b>Windows Explorers</b> (<i>oder alternativer Dateimanager</i>) das "
           "Laufwerk. Alternativ können Sie das Schließen mit <b>Notaus</b> erzwingen. - "
           "Fehlercode 7";
  }
  void engineStatusTexts() {
    QFETCH(int, status);
    QFETCH(QString, text);
    QCOMPARE(TTWLEngine::ErrorText(status), text);
  }

  // Every status the engine's status header names is answered with its own code and no
  // placeholder left; every status that has a text is one the header names. The program
  // has always had texts for 62 statuses.
  void statusTextsFollowTheStatusHeader() {
    // The engine status header declares its statuses as "NAME = number" entries, and negative
    // numbers are allowed.
    const std::map<int, QString> named =
        NamesIn("driver_engine/include/TWLEngineStatus.h", "(TWL_STATUS_\\w+) = (-?\\d+)");
    // More than 60 names proves the header was found and parsed; an empty map would pass both
    // loops below.
    QVERIFY(named.size() > 60);
    for (const auto& [status, name] : named) {
      // text == code covers statuses without a text; otherwise the text must end in " - Fehlercode
      // N". The check for "%d" catches a printf placeholder that was never filled in.
      const QString text = EngineErrorText(status), code = QString("Fehlercode %1").arg(status);
      QVERIFY2(text == code || text.endsWith(" - " + code), qPrintable(name + ": " + text));
      QVERIFY2(!text.contains("%d"), qPrintable(name));
    }
    int withText = 0;
    // This scan finds every status in -1000..20000 that has a real text. Each one must be named in
    // the header, and the count is pinned at 62, so adding or dropping a text fails the test.
    for (int status = -1000; status <= 20000; ++status) {
      if (EngineErrorText(status) == QString("Fehlercode %1").arg(status)) continue;
      ++withText;
      QVERIFY2(named.count(status), qPrintable(QString("%1 has a text but no name").arg(status)));
    }
    QCOMPARE(withText, 62);
  }

  // The same for the driverless engine's last-error codes: each code with a text is named
  // in its status header, and each named code but "none" has a text.
  void rawTextsFollowTheStatusHeader() {
    // The raw engine's codes are #defines with unsigned numbers, so the pattern takes no minus
    // sign.
    const std::map<int, QString> named =
        NamesIn("raw_engine/include/TWLRawStatus.h", "#define (TWL_ERROR_\\w+) (\\d+)");
    QVERIFY(named.size() >= 12);
    for (const auto& [code, name] : named) {
      // The "none" code is the one named code that is expected to fall back to the unknown text.
      if (name == "TWL_ERROR_NONE") continue;
      QVERIFY2(RawEngineErrorText(code) != "Unknown Errorcode.", qPrintable(name));
    }
    // This is the reverse check: any code in the scanned range that has a real text must appear in
    // the header.
    for (int code = -1000; code <= 20000; ++code) {
      if (RawEngineErrorText(code) == "Unknown Errorcode.") continue;
      QVERIFY2(named.count(code), qPrintable(QString("%1 has a text but no name").arg(code)));
    }
  }

  // The day is padded with a space, the month with a zero, and the time is 24-hour hh:mm. Seconds
  // and hundredths are dropped without rounding, so 14:07:59.99 stays 14:07.
  void engineDates() {
    TWLDateTime d{};
    d.year = 2015;
    d.month = 3;
    d.day = 5;
    d.hour = 14;
    d.minute = 7;
    d.second = 59;
    d.hundredths = 99;
    QCOMPARE(FormatEngineDateTime(d), QString(" 5.03.2015 14:07"));
    // A two-digit day takes no padding, and midnight shows as 00:00.
    d.day = 25;
    d.month = 12;
    d.hour = 0;
    d.minute = 0;
    QCOMPARE(FormatEngineDateTime(d), QString("25.12.2015 00:00"));
  }
};

// The test runs with a core application only, since no widgets are involved.
QTEST_GUILESS_MAIN(TextsTest)
#include "texts_test.moc"
