// What a hostile settings file, a hostile container name or a planted link can do to the
// browser, and the test tool's passwords against the browser's: each case checks the
// sound behaviour through the module that meets that input.
#include "browser/model/base/LocalFiles.h"
#include "browser/model/base/PasswordText.h"
#include "browser/model/desktop/Settings.h"
#include "browser/model/desktop/StartupEnvironment.h"
#include "browser/model/desktop/WindowPlacement.h"
#include "browser/model/session/ProgramIcon.h"
#include "browser/model/transfers/LocalExport.h"
#include "browser/model/transfers/LocalTree.h"
#include "browser/testing/WrappedContainer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace vesp::browser;
using vesp::browser::testing::Bin;
using vesp::browser::testing::Run;
using vesp::browser::testing::RunTool;

namespace {

int ModeOf(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace

class HostileInputTest : public QObject {
  Q_OBJECT
 private slots:
  // The tool's --password and the browser's prompt give the same bytes for the same text:
  // a container made with the one opens with the text typed into the other.
  void toolPasswordsMatchTheBrowsers_data() {
    QTest::addColumn<QString>("typed");
    QTest::newRow("euro sign") << QString::fromUtf8("Geheim€1");
    QTest::newRow("umlauts") << QString::fromUtf8("Größe");
    QTest::newRow("escape") << QString("a$41b");
    QTest::newRow("dollar pair") << QString("$$x");
    QTest::newRow("escape cut short") << QString::fromUtf8("€$4");
    QTest::newRow("invalid escape") << QString("x$zz");
    QTest::newRow("blank") << QString("pass word");
    QTest::newRow("outside Windows-1252") << QString::fromUtf8("Łódź");
    QTest::newRow("outside the BMP") << QString::fromUtf8("ab😀");
  }
  void toolPasswordsMatchTheBrowsers() {
    QFETCH(QString, typed);
    const QString tool = Bin() + "twl_make_container";
    if (!QFileInfo::exists(tool) || QStandardPaths::findExecutable("mkfs.fat").isEmpty()) {
      QSKIP("needs twl_make_container and mkfs.fat");
    }
    QTemporaryDir dir;
    const QString image = dir.filePath("p.img"), container = dir.filePath("p.twly");
    QVERIFY(Run("mkfs.fat", {"-C", image, "256"}));
    const DecodedPassword browser = DecodePasswordText(typed);
    const int made = RunTool(tool, {"make", image, container, "--password", typed}).exitCode;
    if (!browser.ok) {
      QCOMPARE(made, 2);  // refused as the browser refuses it
      QVERIFY(!QFileInfo::exists(container));
      return;
    }
    QCOMPARE(made, 0);
    const QByteArray bytes(browser.bytes.c_str(), static_cast<qsizetype>(browser.bytes.size()));
    QVERIFY(Run(tool, {"extract", container, dir.filePath("out.img"), "--password-hex",
                    QString::fromLatin1(bytes.toHex())}));
    QCOMPARE(RunTool(tool, {"extract", container, dir.filePath("out2.img"), "--password-hex",
                            QString::fromLatin1(typed.toUtf8().toHex())})
                     .exitCode == 0,
             typed.toUtf8() == bytes);
  }

  // A namespaced attribute cannot freeze the settings: what we write always reads back.
  void namespacedAttributesDoNotFreezeTheSettings() {
    QTemporaryDir dir;
    const QString file = dir.filePath("VespZuvo.xml");
    QVERIFY(WriteStringToFile(file,
                              R"(<VespZuvo xmlns:x="urn:x" x:Extra="keep" Delete="0" Own="1"/>)"));
    SettingsDocument doc;
    QCOMPARE(doc.Load(file), SettingsDocument::LoadResult::Loaded);
    WriteSettings(ReadSettings(doc, false), doc);
    QVERIFY(doc.Save(file));
    SettingsDocument again;
    QCOMPARE(again.Load(file), SettingsDocument::LoadResult::Loaded);
    QCOMPARE(ReadSettings(again, false).wipe, TriChoice::Never);
    QCOMPARE(again.Get("Own"), std::optional<QString>("1"));
  }

  // Values no window or column can have fall back to their defaults.
  void extremeNumbersFallBack() {
    QTemporaryDir dir;
    const QString file = dir.filePath("VespZuvo.xml");
    QVERIFY(WriteStringToFile(
        file,
        R"(<VespZuvo fmVBMain_Left="-2147483648" fmVBMain_Top="2147483647" fmVBMain_Width="2147483647" )"
        R"(fmVBMain_Height="-5" Name_Width="-1" Size_Width="0" Type_Width="99999999" )"
        R"(Modified_Width="150" SplitTreePos="-7" SplitLogBuchPos="2147483647"/>)"));
    SettingsDocument doc;
    QCOMPARE(doc.Load(file), SettingsDocument::LoadResult::Loaded);
    const ZuvoSettings s = ReadSettings(doc, false);
    QCOMPARE(s.nameWidth, 200);
    QCOMPARE(s.sizeWidth, 80);
    QCOMPARE(s.typeWidth, 60);
    QCOMPARE(s.modifiedWidth, 150);
    QVERIFY(!s.splitTreePos.has_value());
    const QList<QRect> screens = {QRect(0, 0, 1280, 800), QRect(1280, 0, 1920, 1080)};
    const QRect current(100, 100, 1000, 700);
    const WindowBounds b = ReachableBounds(s.mainBounds, current, screens);
    QVERIFY(!b.left && !b.top && !b.width && !b.height);
    QVERIFY(!ReachableSplit(s.splitLogBuchPos, 700).has_value());
    QCOMPARE(ReachableSplit(std::optional<int>(125), 700), std::optional<int>(125));
  }

  void boundsWithinReachAreKept_data() {
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("keepsPosition");
    QTest::newRow("on the first screen") << 10 << 20 << 900 << true;
    QTest::newRow("on the second screen") << 2000 << 100 << 1000 << true;
    QTest::newRow("partly left of the screen") << -500 << 50 << 1000 << true;
    QTest::newRow("title above the screens") << 100 << -300 << 1000 << false;
    QTest::newRow("right of every screen") << 3300 << 100 << 1000 << false;
    QTest::newRow("below every screen") << 100 << 1100 << 1000 << false;
  }
  void boundsWithinReachAreKept() {
    QFETCH(int, left);
    QFETCH(int, top);
    QFETCH(int, width);
    QFETCH(bool, keepsPosition);
    const QList<QRect> screens = {QRect(0, 0, 1280, 800), QRect(1280, 0, 1920, 1080)};
    WindowBounds stored;
    stored.left = left;
    stored.top = top;
    stored.width = width;
    stored.height = 600;
    const WindowBounds b = ReachableBounds(stored, QRect(0, 0, 1000, 700), screens);
    QCOMPARE(b.width, std::optional<int>(width));
    QCOMPARE(b.height, std::optional<int>(600));
    QCOMPARE(b.left.has_value() && b.top.has_value(), keepsPosition);
  }

  void helpWindowIsPlacedInsideTheScreen() {
    const QRect area(0, 0, 1280, 800);
    for (const QPoint& centre : {QPoint(640, 400), QPoint(1270, 790), QPoint(-100, -100)}) {
      const QRect r = PlaceInside(QSize(700, 500), centre, area);
      QVERIFY(area.contains(r));
      QCOMPARE(r.size(), QSize(700, 500));
    }
    QCOMPARE(PlaceInside(QSize(700, 500), QPoint(0, 0), QRect(0, 0, 640, 480)).size(),
             QSize(640, 480));
  }

  // A settings folder that is not ours alone is refused; a wide mode of our own is narrowed.
  void foreignOrLinkedSettingsFolderIsRefused() {
    QTemporaryDir dir;
    const QString program = dir.filePath("TWLZuvo");
    QVERIFY(WriteStringToFile(program, QByteArray("ELF")));
    const QString appData = dir.filePath("config");
    const QString folder = appData + "/Tarnwillow Vesp Zuvo";
    QVERIFY(QDir().mkpath(folder));

    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
    StartupPaths wide = ResolveStartupPaths(program, appData);
    QVERIFY(!wide.configRefused && !wide.noSave);
    QCOMPARE(ModeOf(folder), 0700);

    const QString elsewhere = dir.filePath("elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(QDir(folder).removeRecursively());
    QVERIFY(QFile::link(elsewhere, folder));
    StartupPaths linked = ResolveStartupPaths(program, appData);
    QVERIFY(linked.configRefused && linked.noSave);
    QVERIFY(SettingsFolderRefusedText(linked.configDir).contains("nicht allein"));

    if (::geteuid() == 0) {  // only root can hand a folder to another user
      QVERIFY(QFile::remove(folder));
      QVERIFY(QDir().mkpath(folder));
      QVERIFY(::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
      StartupPaths foreign = ResolveStartupPaths(program, appData);
      QVERIFY(foreign.configRefused && foreign.noSave);
    }
  }

  // The extension as the desktop will see it: trailing blanks and dots do not hide it.
  void desktopExtensions_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<bool>("program");
    QTest::newRow("plain") << "setup.exe"
                           << "exe" << true;
    QTest::newRow("trailing blank") << "readme.desktop "
                                    << "desktop" << true;
    QTest::newRow("trailing dot") << "x.desktop."
                                  << "desktop" << true;
    QTest::newRow("blanks and dots") << "run.SH . ."
                                     << "sh" << true;
    QTest::newRow("text") << "notiz.txt"
                          << "txt" << false;
    QTest::newRow("no extension") << "README"
                                  << "" << false;
    QTest::newRow("dot file") << ".profile"
                              << "" << false;
    QTest::newRow("only dots") << "..."
                               << "" << false;
  }
  void desktopExtensions() {
    QFETCH(QString, name);
    QFETCH(QString, extension);
    QFETCH(bool, program);
    QCOMPARE(DesktopExtension(name), extension);
    QCOMPARE(!extension.isEmpty() && IsExecutableType(extension), program);
  }

  // A folder of the target swapped for a link between two steps of the walk: the walk
  // stops there and nothing is written where the link points.
  void swappedFolderDoesNotRedirectWrites() {
    QTemporaryDir dir;
    const QString target = dir.filePath("target"), outside = dir.filePath("outside");
    QVERIFY(QDir().mkpath(target));
    QVERIFY(QDir().mkpath(outside));
    const TLocalTree tree(target);
    QVERIFY(tree.IsOpen());
    QCOMPARE(tree.Relative(target + "/d/x.txt"), QString("d/x.txt"));
    QCOMPARE(tree.Relative(dir.filePath("other/x.txt")), QString());
    QVERIFY(tree.MakeFolder("d"));
    QCOMPARE(tree.KindOf("d"), LocalKind::Folder);
    QVERIFY(QDir(target).rename("d", "d.moved"));
    QVERIFY(QFile::link(outside, target + "/d"));
    QCOMPARE(tree.KindOf("d"), LocalKind::Other);
    QCOMPARE(tree.CreateFile("d/x.txt"), -1);
    QVERIFY(!tree.MakeFolder("d/sub"));
    QCOMPARE(tree.KindOf("d/x.txt"), LocalKind::Other);
    QVERIFY(!tree.WipeFile("d/x.txt"));
    QVERIFY(
        QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    QCOMPARE(tree.CreateFile("../escape"), -1);
    const int fd = tree.CreateFile("d.moved/x.txt");
    QVERIFY(fd >= 0);
    ::close(fd);
    QCOMPARE(ModeOf(target + "/d.moved/x.txt"), 0600);
    QVERIFY(tree.WipeFile("d.moved/x.txt"));
    QVERIFY(!QFileInfo::exists(target + "/d.moved/x.txt"));
  }

  // The same for the folders a job holds open from one file to the next: before each use
  // the path is checked to lead still to the folder held, so a swap for a link stops there
  // and a swap for another folder is followed into that folder, as a fresh walk would.
  void swappedFolderStopsTheHeldFolders() {
    QTemporaryDir dir;
    const QString target = dir.filePath("target"), outside = dir.filePath("outside");
    QVERIFY(QDir().mkpath(target + "/a/b"));
    QVERIFY(QDir().mkpath(outside));
    const TLocalTree tree(target);
    TFolderCursor cursor(tree);
    const auto create = [&](const QString& relative) {
      QByteArray name;
      const int folder = cursor.ParentOf(relative, &name);
      const int fd = folder < 0 ? -1 : CreatePrivateFileAt(folder, name.constData());
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    };
    QVERIFY(create("a/b/eins.txt"));
    QVERIFY(create("a/b/zwei.txt"));
    QVERIFY(create("oben.txt"));
    QVERIFY(create("a/b/drei.txt"));
    QCOMPARE(cursor.KindOf("a/b/drei.txt"), LocalKind::File);
    // The inner folder swapped for a link out of the tree.
    QVERIFY(QDir(target + "/a").rename("b", "b.moved"));
    QVERIFY(QFile::link(outside, target + "/a/b"));
    QCOMPARE(cursor.KindOf("a/b"), LocalKind::Other);
    QVERIFY(!create("a/b/vier.txt"));
    QCOMPARE(cursor.KindOf("a/b/vier.txt"), LocalKind::Other);
    QVERIFY(
        QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    // The outer folder swapped for another real folder: the new one is written into.
    QVERIFY(QDir(target).rename("a", "a.moved"));
    QVERIFY(QDir().mkpath(target + "/a/b"));
    QVERIFY(create("a/b/fuenf.txt"));
    QVERIFY(QFileInfo::exists(target + "/a/b/fuenf.txt"));
    QCOMPARE(QDir(target + "/a.moved/b.moved").entryList(QDir::Files).size(), 3);
    QVERIFY(!create("a/../flucht.txt"));
    QVERIFY(!create(""));
  }
};

QTEST_GUILESS_MAIN(HostileInputTest)
#include "hostile_input_test.moc"
