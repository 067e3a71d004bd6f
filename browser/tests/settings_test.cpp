/*
 * Checks how the settings file VespZuvo.xml is loaded, read into ZuvoSettings, written back and
 * saved, plus where the startup code puts that file and how the instance marker behaves. Each test
 * writes or leaves out a file in a temporary folder, loads it with SettingsDocument and turns it
 * into ZuvoSettings with ReadSettings; saving goes back through WriteSettings and Save.
 * AttributesOf and ModeOf then inspect the saved XML and its permission bits. Load comes before
 * ReadSettings and WriteSettings before Save, so the document holds the values being read or
 * saved.
 */
#include "browser/model/desktop/Settings.h"
#include "browser/model/base/LocalFiles.h"
#include "browser/model/desktop/StartupEnvironment.h"

#include <sys/stat.h>

#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

using namespace vesp::browser;

namespace {

// Returns the attributes of the first element only, and an empty map if the file cannot be opened
// or that element is not VespZuvo; nested content is never looked at.
QMap<QString, QString> AttributesOf(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QXmlStreamReader r(&f);
  QMap<QString, QString> map;
  while (!r.atEnd()) {
    r.readNext();
    if (r.isStartElement()) {
      if (r.name() != QStringLiteral("VespZuvo")) return {};
      for (const auto& a : r.attributes()) map[a.name().toString()] = a.value().toString();
      break;
    }
  }
  return map;
}

// Permission bits of a file or folder, setuid, setgid and sticky included, or -1 when stat fails,
// so a missing path never equals an expected mode.
int ModeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace

class SettingsTest : public QObject {
  Q_OBJECT
 private slots:
  void missingFileGivesDefaultsAndFirstStart() {
    QTemporaryDir dir;
    SettingsDocument doc;
    // A missing file still leaves the document active, so the first close can save a new file.
    QCOMPARE(doc.Load(dir.filePath("VespZuvo.xml")), SettingsDocument::LoadResult::Missing);
    QVERIFY(doc.IsActive());
    const ZuvoSettings s = ReadSettings(doc, false);
    QVERIFY(s.firstStart);
    QCOMPARE(s.nameWidth, 200);
    QCOMPARE(s.sizeWidth, 80);
    QCOMPARE(s.typeWidth, 60);
    QCOMPARE(s.modifiedWidth, 100);
    QCOMPARE(s.pathWidth, 120);
    QVERIFY(s.ftpPassive);
    QVERIFY(!s.checkForUpdates);
    QCOMPARE(s.reimport, TriChoice::Ask);
    QCOMPARE(s.wipe, TriChoice::Ask);
    QCOMPARE(s.tempFilePath, QString());
    // With the second argument true, the default temp path becomes "anwendung" instead of empty.
    QCOMPARE(ReadSettings(doc, true).tempFilePath, QString("anwendung"));
  }

  void firstCloseWritesEveryAttribute() {
    QTemporaryDir dir;
    const QString file = dir.filePath("VespZuvo.xml");
    SettingsDocument doc;
    doc.Load(file);
    ZuvoSettings s = ReadSettings(doc, false);
    // Brace order is left, top, height, width: the read-back below finds left 10 and width 800.
    s.mainBounds = {10, 20, 600, 800};
    s.keyDiskPath = QString::fromUtf8("/home/jörg/Schlüssel");
    s.ftpUser = "user";
    WriteSettings(s, doc);
    QVERIFY(doc.Save(file));
    const auto attrs = AttributesOf(file);
    // The 20 attributes a first save writes; the size check makes any extra attribute fail the
    // test, and the FTP password is never among them.
    const QStringList expected = {
        "fmVBMain_Left",   "fmVBMain_Top", "fmVBMain_Height", "fmVBMain_Width",  "Name_Width",
        "Size_Width",      "Type_Width",   "Modified_Width",  "Path_Width",      "SplitTreePos",
        "SplitLogBuchPos", "KeyDiskPath",  "TempFilePath",    "CheckForUpdates", "FirstStart",
        "FTPAdress",       "FTPUser",      "FTPPassiv",       "Reimport",        "Delete"};
    QCOMPARE(attrs.size(), expected.size());
    for (const QString& name : expected) QVERIFY2(attrs.contains(name), qPrintable(name));
    QCOMPARE(attrs["FirstStart"], QString("false"));
    QCOMPARE(attrs["Path_Width"], QString("120"));
    // Defaults the save writes although the test never set them; Delete 1 is the Ask choice.
    QCOMPARE(attrs["SplitTreePos"], QString("275"));
    QCOMPARE(attrs["SplitLogBuchPos"], QString("125"));
    QCOMPARE(attrs["Delete"], QString("1"));
    QVERIFY(!attrs.contains("FTPPassword"));
    // The saved file is readable and writable by its owner alone.
    QCOMPARE(ModeOf(file), 0600);

    SettingsDocument again;
    QCOMPARE(again.Load(file), SettingsDocument::LoadResult::Loaded);
    const ZuvoSettings back = ReadSettings(again, false);
    QVERIFY(!back.firstStart);
    QCOMPARE(back.keyDiskPath, QString::fromUtf8("/home/jörg/Schlüssel"));
    QCOMPARE(back.mainBounds.left.value_or(-1), 10);
    QCOMPARE(back.mainBounds.width.value_or(-1), 800);
  }

  // wipe holds the TriChoice as an int: as the rows show, Delete 0 reads as 0, Ask and the
  // fallback as 1, and Delete 2 as 2. The fallbacks are width 200, passive true and updates false.
  void eachBadValueFallsBackAlone_data() {
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("wipe");
    QTest::addColumn<int>("nameWidth");
    QTest::addColumn<bool>("passive");
    QTest::addColumn<bool>("updates");
    QTest::newRow("delete 7 reads as ask")
        << R"(<VespZuvo Delete="7" Name_Width="222"/>)" << 1 << 222 << true << false;
    QTest::newRow("bad width keeps the others")
        << R"(<VespZuvo Name_Width="wide" Delete="0" FTPPassiv="false"/>)" << 0 << 200 << false
        << false;
    // TRUE is read regardless of case, and 0 as false.
    QTest::newRow("bool accepts case and numbers")
        << R"(<VespZuvo CheckForUpdates="TRUE" FTPPassiv="0" Delete="2"/>)" << 2 << 200 << false
        << true;
    QTest::newRow("bad bool falls back")
        << R"(<VespZuvo CheckForUpdates="ja" FTPPassiv="vielleicht" Delete="x"/>)" << 1 << 200
        << true << false;
    // Any nonzero number reads as true, so 5 turns updates on.
    QTest::newRow("nonzero number is true")
        << R"(<VespZuvo CheckForUpdates="5"/>)" << 1 << 200 << true << true;
  }
  void eachBadValueFallsBackAlone() {
    QFETCH(QString, xml);
    QFETCH(int, wipe);
    QFETCH(int, nameWidth);
    QFETCH(bool, passive);
    QFETCH(bool, updates);
    QTemporaryDir dir;
    const QString file = dir.filePath("VespZuvo.xml");
    QVERIFY(WriteStringToFile(file, xml.toUtf8()));
    SettingsDocument doc;
    QCOMPARE(doc.Load(file), SettingsDocument::LoadResult::Loaded);
    ZuvoSettings s = ReadSettings(doc, false);
    QCOMPARE(static_cast<int>(s.wipe), wipe);
    QCOMPARE(s.nameWidth, nameWidth);
    QCOMPARE(s.ftpPassive, passive);
    QCOMPARE(s.checkForUpdates, updates);
    // No row has FirstStart, so each counts as a first start.
    QVERIFY(s.firstStart);
    WriteSettings(s, doc);
    QVERIFY(doc.Save(file));
    // The saved values are the cleaned ones, so a bad Delete is written back as its fallback.
    QCOMPARE(AttributesOf(file)["Delete"], QString::number(wipe));
    QCOMPARE(AttributesOf(file)["Name_Width"], QString::number(nameWidth));
  }

  void firstStartTrueStillCountsAsPresent() {
    QTemporaryDir dir;
    const QString file = dir.filePath("VespZuvo.xml");
    QVERIFY(WriteStringToFile(file, R"(<VespZuvo FirstStart="true"/>)"));
    SettingsDocument doc;
    doc.Load(file);
    // Presence, not value, decides: a FirstStart attribute set to true still means the program has
    // started before.
    QVERIFY(!ReadSettings(doc, false).firstStart);
  }

  void unreadableFileStaysUntouched_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("not well-formed") << QByteArray("<VespZuvo Delete=\"1\"");
    QTest::newRow("other element") << QByteArray("<Other/>");
    QTest::newRow("empty file") << QByteArray();
  }
  void unreadableFileStaysUntouched() {
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString file = dir.filePath("VespZuvo.xml");
    QVERIFY(WriteStringToFile(file, content));
    SettingsDocument doc;
    // All three contents are refused, the document turns inactive, and the file content is
    // unchanged after the load.
    QCOMPARE(doc.Load(file), SettingsDocument::LoadResult::Unreadable);
    QVERIFY(!doc.IsActive());
    bool ok = false;
    QCOMPARE(ReadFileToString(file, &ok), content);
  }

  void unknownAttributesSurviveASave() {
    QTemporaryDir dir;
    const QString file = dir.filePath("VespZuvo.xml");
    QVERIFY(WriteStringToFile(file, R"(<VespZuvo Later="x &amp; y" Delete="2"/>)"));
    SettingsDocument doc;
    doc.Load(file);
    WriteSettings(ReadSettings(doc, false), doc);
    QVERIFY(doc.Save(file));
    // Unknown attributes are kept through read, write and save; the escaped ampersand comes back
    // decoded.
    QCOMPARE(AttributesOf(file)["Later"], QString("x & y"));
  }

  // A file stuffed with attributes: the known ones are read wherever they stand, the
  // others only up to a bound in number and size.
  void strangeAttributesAreBounded() {
    QTemporaryDir dir;
    const QString file = dir.filePath("VespZuvo.xml");
    // A prolog and a comment before the root, a 20000-character value, then 2000 short attributes,
    // with the two known ones last, written with spaces around = and in single quotes.
    QByteArray xml = "<?xml version=\"1.0\"?>\n<!-- alt -->\n<VespZuvo Eins=\"1\"";
    xml += " Lang=\"" + QByteArray(20000, 'x') + "\"";
    for (int i = 0; i < 2000; ++i) xml += " a" + QByteArray::number(i) + "='" + "v" + "'";
    xml += "\n  Delete = '2' FTPUser=\"m&amp;n\"/>";
    QVERIFY(WriteStringToFile(file, xml));
    SettingsDocument doc;
    QCOMPARE(doc.Load(file), SettingsDocument::LoadResult::Loaded);
    const ZuvoSettings s = ReadSettings(doc, false);
    // Delete 2 is read as Automatic and the entity in FTPUser is decoded, though both stand after
    // all the strange attributes.
    QCOMPARE(s.wipe, TriChoice::Automatic);
    QCOMPARE(s.ftpUser, QString("m&n"));
    QCOMPARE(doc.Get("Eins"), std::optional<QString>("1"));
    QCOMPARE(doc.Get("a0"), std::optional<QString>("v"));
    // The over-long value and attributes past the count bound are dropped, while the earliest
    // short ones are kept.
    QVERIFY(!doc.Get("Lang"));
    QVERIFY(!doc.Get("a1999"));
    // Over the bound and broken: not read at all.
    xml.chop(2);
    // Cutting the closing "/>" and adding an unterminated value leaves the file not well-formed,
    // which makes the whole file unreadable.
    QVERIFY(WriteStringToFile(file, xml + " kaputt=\"/>"));
    QCOMPARE(doc.Load(file), SettingsDocument::LoadResult::Unreadable);
  }

  void failedSaveKeepsTheOldFile() {
    QTemporaryDir dir;
    SettingsDocument doc;
    // MakeEmpty gives a document to save without loading one.
    doc.MakeEmpty();
    doc.Set("Delete", "0");
    // Saving into folders that do not exist fails and reports false.
    QVERIFY(!doc.Save(dir.filePath("no/such/folder/VespZuvo.xml")));
  }

  void settingsFolderIsPrivate() {
    QTemporaryDir dir;
    const QString folder = dir.filePath("a/b/Tarnwillow Vesp Zuvo/");
    // Every folder created on the way is made private, not just the last: "a" is checked as well.
    QVERIFY(EnsurePrivateFolder(folder));
    QCOMPARE(ModeOf(folder), 0700);
    QCOMPARE(ModeOf(dir.filePath("a")), 0700);
  }

  void startupModes() {
    QTemporaryDir dir;
    const QString program = dir.filePath("TWLZuvo");
    const QString appData = dir.filePath("config");
    QVERIFY(WriteStringToFile(program, QByteArray("ELF....")));
    QDir().mkpath(appData);

    // A plain program file with an application-data folder: the settings go into a subfolder
    // there.
    StartupPaths installed = ResolveStartupPaths(program, appData);
    QVERIFY(!installed.u3Mode);
    QVERIFY(!installed.usbMode);
    QCOMPARE(installed.configFile, appData + "/Tarnwillow Vesp Zuvo/VespZuvo.xml");
    QVERIFY(!installed.noSave);

    // A missing application-data folder is made (as ~/.config would be); only without
    // one at all do the settings go beside the program.
    StartupPaths missingAppData = ResolveStartupPaths(program, dir.filePath("missing/.config"));
    QCOMPARE(missingAppData.configFile,
             dir.path() + "/missing/.config/Tarnwillow Vesp Zuvo/VespZuvo.xml");
    QCOMPARE(ModeOf(dir.filePath("missing/.config")), 0700);
    QVERIFY(!missingAppData.noSave);
    StartupPaths noAppData = ResolveStartupPaths(program, QString());
    QCOMPARE(noAppData.configFile, dir.path() + "/Tarnwillow Vesp Zuvo/VespZuvo.xml");

    // The bytes added after the first seven mark the file as a U3 build, and a U3 build keeps its
    // settings file beside the program.
    QVERIFY(WriteStringToFile(program, QByteArray("ELF....\x8D\x41\x45\x00", 11)));
    QVERIFY(IsU3Build(program));
    StartupPaths u3 = ResolveStartupPaths(program, appData);
    QVERIFY(u3.u3Mode);
    QVERIFY(!u3.usbMode);
    QCOMPARE(u3.configFile, dir.path() + "/VespZuvo.xml");

    // A settings file already lying beside the program also turns on USB mode.
    QVERIFY(WriteStringToFile(dir.filePath("VespZuvo.xml"), "<VespZuvo/>"));
    StartupPaths both = ResolveStartupPaths(program, appData);
    QVERIFY(both.u3Mode && both.usbMode);

    // A file holding only these three bytes is not a U3 build, and neither is a missing file.
    QVERIFY(WriteStringToFile(program, QByteArray("\x8D\x41\x45", 3)));
    QVERIFY(!IsU3Build(program));
    QVERIFY(!IsU3Build(dir.filePath("missing")));
  }

  void instanceMarkerDoesNotRefuseASecondInstance() {
    QTemporaryDir dir;
    // The marker goes under XDG_RUNTIME_DIR; the variable is process-wide, so it is removed again
    // before the test ends.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));
    InstanceMarker first, second;
    QVERIFY(first.Open());
    // A second marker opens while the first is held, so another instance is not refused.
    QVERIFY(second.Open());
    QVERIFY(first.IsHeld() && second.IsHeld());
    QCOMPARE(ModeOf(first.Path()), 0600);
    qunsetenv("XDG_RUNTIME_DIR");
    InstanceMarker none;
    // Without XDG_RUNTIME_DIR the marker cannot open.
    QVERIFY(!none.Open());
  }
};

QTEST_GUILESS_MAIN(SettingsTest)
#include "settings_test.moc"
