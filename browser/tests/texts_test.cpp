#include "browser/model/engines/EngineTexts.h"
#include "browser/model/engines/TWLFlatEngine.h"
#include "browser/model/engines/TWLInterfaceDyn.h"

#include <QtTest>

using namespace vesp::browser;

class TextsTest : public QObject {
  Q_OBJECT
 private slots:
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

  void everyListedStatusHasItsOwnText() {
    const int listed[] = {
        -99, 0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    16,   17,   18,  32,  35,
        38,  40,   51,   52,   53,   54,   55,   56,   57,   58,   59,   60,   72,   80,  81,  82,
        83,  90,   91,   92,   100,  101,  102,  120,  130,  140,  141,  142,  143,  144, 145, 146,
        147, 2002, 2003, 4500, 4501, 4502, 4503, 6000, 6001, 6002, 6057, 7500, 7600, 8100};
    QCOMPARE(int(sizeof listed / sizeof listed[0]), 62);
    for (int status : listed) {
      const QString text = EngineErrorText(status);
      QVERIFY2(text.endsWith(QString(" - Fehlercode %1").arg(status)), qPrintable(text));
      QVERIFY(!text.contains("%d"));
    }
  }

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
    d.day = 25;
    d.month = 12;
    d.hour = 0;
    d.minute = 0;
    QCOMPARE(FormatEngineDateTime(d), QString("25.12.2015 00:00"));
  }
};

QTEST_GUILESS_MAIN(TextsTest)
#include "texts_test.moc"
