/*
 * Qt Test suite that builds the main window TfmVBMain against engine libraries copied from stub
 * folders into a temporary program folder. It drives the window through a ScriptedPrompter that
 * records messages and answers folder questions from its lists. It checks pages, the action table,
 * startup errors and the settings file written at close. Each test makes its own QTemporaryDir, so
 * the program and config folders start empty. A settings file inside the program folder switches
 * the window to a portable or USB layout, which several tests set up. The password dialog, the
 * on-screen keyboard dialog and QtNameFilters are tested without a main window.
 */
#include "browser/testing/ScriptedPrompter.h"

#include "browser/model/base/LocalFiles.h"
#include "browser/ui/dialogs/KeyboardEntryDlg.h"
#include "browser/ui/dialogs/PasswordDlg.h"
#include "browser/ui/dialogs/QtPrompter.h"
#include "browser/ui/mainwindow/MainWindow.h"

#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QSettings>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

using namespace vesp::browser;
using vesp::browser::testing::ScriptedPrompter;

namespace {

// When VESP_STUB_DIR is unset, qEnvironmentVariable returns an empty string, and the path becomes
// "/" plus the name.
QString StubFolder(const QString& name) {
  return qEnvironmentVariable("VESP_STUB_DIR") + "/" + name;
}

// A program folder holding the given engine libraries.
QString MakeProgramFolder(const QTemporaryDir& dir, const QString& rawFrom,
                          const QString& utilFrom) {
  const QString folder = dir.filePath("program");
  QDir().mkpath(folder);
  // An empty source folder leaves that library out; startupFailures relies on this for its "no
  // engines" and "no util" rows.
  if (!rawFrom.isEmpty()) QFile::copy(rawFrom + "/TWLRawEngine.so", folder + "/TWLRawEngine.so");
  if (!utilFrom.isEmpty()) QFile::copy(utilFrom + "/util.so", folder + "/util.so");
  // The returned program file is not created here; tests that need its content write it
  // themselves.
  return folder + "/TWLZuvo";
}

StartupOptions Options(const QTemporaryDir& dir, const QString& programFile) {
  StartupOptions o;
  o.programFile = programFile;
  // The window is expected to save into a subfolder of this folder; ConfigFile names the file
  // there.
  o.appDataDir = dir.filePath("config");
  QDir().mkpath(o.appDataDir);
  return o;
}

QString ConfigFile(const QTemporaryDir& dir) {
  return dir.filePath("config/Tarnwillow Vesp Zuvo/VespZuvo.xml");
}

// A close may be handled later from the event loop, so the test waits up to 60 s for the window to
// hide rather than checking at once.
void CloseAndWait(TfmVBMain& w) {
  w.close();
  QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 60000);
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT
 private slots:
  // init runs before every test slot and points XDG_RUNTIME_DIR at runtime_, a folder owned by the
  // test object for its whole life.
  void init() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path())); }

  void ftpPageAndToolbarTexts() {
    QTemporaryDir dir;
    ScriptedPrompter prompter;
    TfmVBMain w(prompter, Options(dir, MakeProgramFolder(dir, StubFolder("complete"),
                                                         StubFolder("complete"))));
    QVERIFY(!w.StartupFailed());
    QGroupBox* settings = nullptr;
    // The FTP group is found by its visible title, not an object name; if several boxes matched,
    // the last one found would be kept.
    for (QGroupBox* g : w.findChildren<QGroupBox*>()) {
      if (g->title() == QString("Einstellungen für FTP Upload")) settings = g;
    }
    QVERIFY(settings);
    for (const char* name : {"edtFTPAdress", "edtFTPUser", "btnTestFTP"}) {
      QVERIFY2(settings->findChild<QWidget*>(name), name);
    }
    QCOMPARE(w.Action("acFTPCheck")->toolTip(), QString("Prüft FTP Verbindung"));
    QCOMPARE(w.Action("acFTPUpload")->toolTip(), QString("Vesp Laufwerk Upload"));
    auto* local = w.findChild<QLineEdit*>("edtFTPLocalFile");
    QVERIFY(local);
    QCOMPARE(local->placeholderText(), QString("Vesp Laufwerk wählen"));
    QVERIFY(w.findChild<QToolButton*>("btnFTPLocalFile"));
    auto* remote = w.findChild<QLineEdit*>("edtRemoteDir");
    QVERIFY(remote);
    // The remote folder edit must start at the root "/".
    QCOMPARE(remote->text(), QString("/"));
  }

  // The pager's pages in their order, and the toolbars of the tools page: the USB copy and
  // the backup upload with its file and folder edits sit there, not on another page.
  void ribbonPagesAndToolsToolbars() {
    QTemporaryDir dir;
    ScriptedPrompter prompter;
    TfmVBMain w(prompter, Options(dir, MakeProgramFolder(dir, StubFolder("complete"),
                                                         StubFolder("complete"))));
    QVERIFY(!w.StartupFailed());
    QStringList pages;
    // Tab captions are collected in tab order, so the comparison checks both the names and their
    // order; index 1 is the tools page.
    for (int i = 0; i < w.tbPager->count(); ++i) pages << w.tbPager->tabText(i);
    QCOMPARE(pages, (QStringList{"Hauptfunktionen", "Werkzeuge", "Hilfe", "Einstellungen"}));
    QWidget* tools = w.tbPager->widget(1);
    QStringList toolbars;
    // FindDirectChildrenOnly keeps group boxes nested inside these toolbars out of the list.
    for (QGroupBox* g : tools->findChildren<QGroupBox*>(Qt::FindDirectChildrenOnly)) {
      toolbars << g->title();
    }
    QCOMPARE(toolbars, (QStringList{"Mobile Version erstellen", "Laufwerk auf FTP Server sichern",
                                    "Tarnwillow Tools"}));
    for (const char* name : {"btnCreateUSB", "edtFTPLocalFile", "edtRemoteDir"}) {
      QVERIFY2(tools->findChild<QWidget*>(name), name);
    }
    CloseAndWait(w);
  }

  // Each command has one record: at its id's index, named, captioned and with a handler;
  // the window's actions are exactly the table's, built as their records say.
  void actionTableMatchesTheWindowsActions() {
    const std::span<const TActionRecord> table = TfmVBMain::ActionTable();
    // One record per ActionId value: a table longer or shorter than ActionId::Count fails here.
    QCOMPARE(table.size(), static_cast<size_t>(ActionId::Count));
    QSet<QString> names;
    for (size_t i = 0; i < table.size(); ++i) {
      const TActionRecord& r = table[i];
      // A record's id must equal its position, e.g. the record at index 3 must carry id 3.
      QCOMPARE(static_cast<size_t>(r.id), i);
      // The "ac" prefix matters later: the window's actions are counted by that prefix.
      QVERIFY(r.name && QByteArray(r.name).startsWith("ac"));
      QVERIFY2(r.caption && *r.caption, r.name);
      QVERIFY2(r.handler, r.name);
      // A repeated name fails on its second occurrence, naming the record.
      QVERIFY2(!names.contains(r.name), r.name);
      names.insert(r.name);
    }

    QTemporaryDir dir;
    ScriptedPrompter prompter;
    TfmVBMain w(prompter, Options(dir, MakeProgramFolder(dir, StubFolder("complete"),
                                                         StubFolder("complete"))));
    QVERIFY(!w.StartupFailed());
    // The commands of the form's action list, named as the other windows and tests use them.
    for (const char* name : {"acFTPCheck",
                             "acFTPUpload",
                             "acOpenLocal",
                             "acOpenInternet",
                             "acOpenLocalReadOnly",
                             "acLoadTools",
                             "acSearch",
                             "acUnmount",
                             "acCreateDirectory",
                             "acDeleteSelectedListItems",
                             "acDeleteSelectedTreeItem",
                             "acShowAttributes",
                             "acCopyToClipBoard",
                             "acPaste",
                             "acImportMulti",
                             "acImportDirectory",
                             "acExportMulti",
                             "acCancelAction",
                             "acCreateVespDrive",
                             "acHilfe",
                             "acSendFeedback",
                             "acCreateUSB",
                             "acCreateU3",
                             "acCheckForUpdate",
                             "acCancelFTP"}) {
      QVERIFY2(w.Action(name), name);
    }
    // An unknown name must give null rather than some fallback action.
    QVERIFY(!w.Action("acNoSuchCommand"));
    for (const TActionRecord& r : table) {
      QAction* a = w.Action(r.id);
      QVERIFY2(a, r.name);
      QCOMPARE(w.Action(r.name), a);
      QCOMPARE(a->objectName(), QString::fromLatin1(r.name));
      QCOMPARE(a->text(), QString::fromUtf8(r.caption));
      // A record without a hint leaves the tooltip unchecked.
      if (r.hint) QCOMPARE(a->toolTip(), QString::fromUtf8(r.hint));
      // A null shortcut in the record must mean an empty key sequence on the action.
      QCOMPARE(a->shortcut(), r.shortcut ? QKeySequence(r.shortcut) : QKeySequence());
      // QStyle::SP_CustomBase marks a record without an icon; any other value must yield a
      // non-null icon.
      QCOMPARE(a->icon().isNull(), r.icon == QStyle::SP_CustomBase);
    }
    int windowActions = 0;
    // Every child action with an "ac" name must be the one Action() returns, and their count must
    // equal the table size, so the window holds no extra commands.
    for (QAction* a : w.findChildren<QAction*>()) {
      if (!a->objectName().startsWith("ac")) continue;
      ++windowActions;
      QVERIFY2(w.Action(a->objectName()) == a, qPrintable(a->objectName()));
    }
    QCOMPARE(windowActions, static_cast<int>(table.size()));
    CloseAndWait(w);
  }

  void startsWithBothEnginesAndSavesAtClose() {
    QTemporaryDir dir;
    ScriptedPrompter prompter;
    TfmVBMain w(prompter, Options(dir, MakeProgramFolder(dir, StubFolder("complete"),
                                                         StubFolder("complete"))));
    QVERIFY(!w.StartupFailed());
    QCOMPARE(w.windowTitle(), QString("Tarnwillow Vesp Zuvo"));
    // Only lower bounds are checked: at least 800 by 600.
    QVERIFY(w.minimumWidth() >= 800 && w.minimumHeight() >= 600);
    const std::pair<const char*, const char*> captions[] = {
        {"acOpenLocal", "Öffne lokal"},       {"acOpenLocalReadOnly", "Öffne lokal Nur-Lesen"},
        {"acOpenInternet", "Öffne Internet"}, {"acLoadTools", "Tool Laufwerk laden"},
        {"acUnmount", "Schließen"},           {"acExportMulti", "Exportiere Auswahl"},
        {"acCancelAction", "Abbruch"},        {"acCreateVespDrive", "Vesp Laufwerk erstellen"}};
    for (const auto& [name, caption] : captions) {
      QVERIFY2(w.Action(name), name);
      QCOMPARE(w.Action(name)->text(), QString::fromUtf8(caption));
    }
    QCOMPARE(w.Action("acImportMulti")->shortcut(), QKeySequence("Ctrl+I"));
    QCOMPARE(w.Action("acHilfe")->shortcut(), QKeySequence("F1"));
    // alMainUpdate recomputes enabled states; with no drive open, opening is allowed, while
    // unmounting, exporting and the cancel button are not.
    w.alMainUpdate();
    QVERIFY(w.Action("acOpenLocal")->isEnabled());
    QVERIFY(!w.Action("acUnmount")->isEnabled());
    QVERIFY(!w.Action("acExportMulti")->isEnabled());
    QVERIFY(!w.btnAbbruchLocal->isVisible());
    QCOMPARE(w.lblStatus->text(),
             QString("<FONT color=\"#FF0000\"><B>Kein Laufwerk geöffnet</B></FONT>"));

    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // No settings file yet: the first-start question comes once the window shows.
    QTRY_COMPARE_WITH_TIMEOUT(prompter.messages.size(), size_t(1), 60000);
    QCOMPARE(prompter.messages[0].caption, QString("Erster Start"));
    QVERIFY(
        prompter.messages[0].text.startsWith("Sie Starten Tarnwillow Vesp Zuvo zum ersten Mal!"));

    // The log line is expected to contain title and text joined by one space; Loeschen1Click then
    // empties the log.
    w.LogEntry("Titel", "Text", kLogGreen);
    QVERIFY(w.Logbuch->toPlainText().contains("Titel Text"));
    w.Loeschen1Click();
    QVERIFY(w.Logbuch->toPlainText().isEmpty());

    CloseAndWait(w);
    const QString file = ConfigFile(dir);
    QVERIFY(QFileInfo::exists(file));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
    // Only the permission bits are compared: the settings file must be readable and writable by
    // its owner alone.
    QCOMPARE(st.st_mode & 0777, 0600u);
    bool ok = false;
    const QByteArray xml = ReadFileToString(file, &ok);
    // The XML is checked by substrings, so attribute order and formatting do not matter.
    QVERIFY(xml.contains("FirstStart=\"false\""));
    QVERIFY(xml.contains("fmVBMain_Width="));
    QVERIFY(xml.contains("Delete=\"1\""));

    // The second start finds FirstStart and asks nothing.
    ScriptedPrompter again;
    // The second window reuses the same config folder and the program path MakeProgramFolder
    // returned, without copying the libraries again.
    TfmVBMain w2(again, Options(dir, dir.filePath("program/TWLZuvo")));
    w2.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w2));
    // The short wait gives the event loop a chance to post a first-start question; none may come.
    QTest::qWait(50);
    QVERIFY(again.messages.empty());
    CloseAndWait(w2);
  }

  void startupFailures_data() {
    // Each row gives the raw engine folder, the util folder and the one error expected; an empty
    // folder means the library is not copied at all.
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("util");
    QTest::addColumn<QString>("message");
    const QString rawFailed = "Fehler beim Initialisieren der Vesp Zuvo Bibliothek!";
    const QString utilFailed = "Fehler beim Initialisieren der Vesp Hilfsbibliothek!";
    // With both libraries missing only the raw-engine error is expected, so startup stops at the
    // first failure.
    QTest::newRow("no engines") << QString() << QString() << rawFailed;
    // The stub folder is built without one exported symbol, and a missing export must fail like a
    // missing library.
    QTest::newRow("raw engine lacks an export")
        << StubFolder("raw_no_TWLFileSeek") << StubFolder("complete") << rawFailed;
    QTest::newRow("no util") << StubFolder("complete") << QString() << utilFailed;
    QTest::newRow("util lacks an export")
        << StubFolder("complete") << StubFolder("util_no_GetNumProcessors") << utilFailed;
  }
  void startupFailures() {
    QFETCH(QString, raw);
    QFETCH(QString, util);
    QFETCH(QString, message);
    QTemporaryDir dir;
    ScriptedPrompter prompter;
    {
      TfmVBMain w(prompter, Options(dir, MakeProgramFolder(dir, raw, util)));
      QVERIFY(w.StartupFailed());
      QCOMPARE(prompter.MessageTexts(), QStringList{message});
      QCOMPARE(prompter.messages[0].kind, MessageKind::Error);
    }
    // The window was never shown and nothing was saved.
    QVERIFY(!QFileInfo::exists(ConfigFile(dir)));  // never shown, nothing saved
  }

  void unreadableSettingsAreNeverOverwritten() {
    QTemporaryDir dir;
    const QString program = MakeProgramFolder(dir, StubFolder("complete"), StubFolder("complete"));
    QDir().mkpath(dir.filePath("config/Tarnwillow Vesp Zuvo"));
    // A truncated XML file stands in as the unreadable settings file; after show and close its
    // bytes must be unchanged.
    QVERIFY(WriteStringToFile(ConfigFile(dir), "<VespZuvo Delete="));
    ScriptedPrompter prompter;
    TfmVBMain w(prompter, Options(dir, program));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTest::qWait(50);
    QVERIFY(prompter.messages.empty());  // no first-start question either
    CloseAndWait(w);
    bool ok = false;
    QCOMPARE(ReadFileToString(ConfigFile(dir), &ok), QByteArray("<VespZuvo Delete="));
  }

  void portableModeUsesTheProgramFolder() {
    QTemporaryDir dir;
    const QString program = MakeProgramFolder(dir, StubFolder("complete"), StubFolder("complete"));
    // A settings file beside the program with FirstStart false puts the window in portable mode
    // and skips the first-start question.
    QVERIFY(WriteStringToFile(dir.filePath("program/VespZuvo.xml"),
                              "<VespZuvo FirstStart=\"false\"/>"));
    // The explicit length 8 keeps the trailing NUL byte in the written program file; with this
    // content the title must carry both markers.
    QVERIFY(WriteStringToFile(program, QByteArray("prog\x8D\x41\x45\x00", 8)));
    ScriptedPrompter prompter;
    TfmVBMain w(prompter, Options(dir, program));
    QCOMPARE(w.windowTitle(), QString("Tarnwillow Vesp Zuvo ** U3 ** ** USB **"));
    QCOMPARE(w.Paths().configFile, dir.filePath("program/VespZuvo.xml"));
    // In portable mode the temp path field shows "anwendung" and the update check box is hidden.
    QCOMPARE(w.findChild<QLineEdit*>("edtTempFilePath")->text(), QString("anwendung"));
    QVERIFY(w.findChild<QCheckBox*>("CheckForUpdates")->isHidden());
    // The file dialogs keep their history of folders with the portable copy, never in the
    // home of the computer's user.
    const QString home = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // The existence and time stamp of the user's own QtProject.conf are recorded before the dialog
    // runs, then compared afterwards.
    const bool hadOne = QFileInfo::exists(home + "/QtProject.conf");
    const QDateTime before = QFileInfo(home + "/QtProject.conf").lastModified();
    {
      QFileDialog dialog(&w);
      // Qt's own widget-based dialog is used instead of the native one; the dialog is destroyed at
      // the end of this scope before the settings are checked.
      dialog.setOption(QFileDialog::DontUseNativeDialog, true);
      dialog.setDirectory(dir.path());
      dialog.show();
      QCoreApplication::processEvents();
    }
    // QSettings for "QtProject" must resolve to a file in the program folder, and that file must
    // exist.
    QCOMPARE(QSettings(QSettings::UserScope, "QtProject").fileName(),
             dir.filePath("program/QtProject.conf"));
    QVERIFY(QFileInfo::exists(dir.filePath("program/QtProject.conf")));
    QCOMPARE(QFileInfo::exists(home + "/QtProject.conf"), hadOne);
    QCOMPARE(QFileInfo(home + "/QtProject.conf").lastModified(), before);
  }

  // A USB copy made before the settings were ever saved (a fresh home, the first start):
  // the copy gets the settings of the moment, starts in USB mode and asks nothing, and
  // writes nothing into the home of the computer it runs on.
  void usbCopyFromAFreshHomeStartsInUsbMode() {
    QTemporaryDir dir;
    const QString program = MakeProgramFolder(dir, StubFolder("complete"), StubFolder("complete"));
    // Plain content in the program file leaves this first window in normal mode, so it asks the
    // first-start question.
    QVERIFY(WriteStringToFile(program, "program"));
    ScriptedPrompter prompter;
    TfmVBMain w(prompter, Options(dir, program));
    QVERIFY(!w.StartupFailed());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTRY_COMPARE_WITH_TIMEOUT(prompter.messages.size(), size_t(1), 60000);
    QCOMPARE(prompter.messages[0].caption, QString("Erster Start"));
    const QString stick = dir.filePath("stick");
    QVERIFY(QDir().mkpath(stick));
    // The prompter answers the next folder question with the stick folder, which becomes the
    // target of the USB copy.
    prompter.folders = {stick};
    w.Action("acCreateUSB")->trigger();
    // The copy runs until the log reports success; the wait allows up to 60 s.
    QTRY_VERIFY_WITH_TIMEOUT(
        w.Logbuch->toPlainText().contains("Installation erfolgreich durchgeführt"), 60000);
    QVERIFY(!QFileInfo::exists(ConfigFile(dir)));  // nothing saved at home yet
    bool ok = false;
    // The copy carries the current settings, with FirstStart already false, although nothing has
    // been saved at home yet.
    QVERIFY(ReadFileToString(stick + "/VespZuvo.xml", &ok).contains("FirstStart=\"false\""));
    CloseAndWait(w);

    // A fresh host folder plays the other computer; starting from the stick must select USB mode
    // and its settings file there.
    QTemporaryDir host;
    ScriptedPrompter again;
    TfmVBMain copy(again, Options(host, stick + "/TWLZuvo"));
    QVERIFY(!copy.StartupFailed());
    QVERIFY(copy.Paths().usbMode);
    QCOMPARE(copy.Paths().configFile, stick + "/VespZuvo.xml");
    copy.show();
    QVERIFY(QTest::qWaitForWindowExposed(&copy));
    CloseAndWait(copy);
    // On failure the recorded messages are joined with '|' into the test output.
    QVERIFY2(again.messages.empty(), qPrintable(again.MessageTexts().join('|')));
    // The copy must not write into the host's config folder.
    QVERIFY(!QFileInfo::exists(ConfigFile(host)));
  }

  void closeIsRefusedWhileAJobRuns() {
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("config/Tarnwillow Vesp Zuvo"));
    // A pre-written settings file skips the first-start question, so only the close behaviour is
    // observed.
    WriteStringToFile(ConfigFile(dir), "<VespZuvo FirstStart=\"false\"/>");
    ScriptedPrompter prompter;
    TfmVBMain w(prompter, Options(dir, MakeProgramFolder(dir, StubFolder("complete"),
                                                         StubFolder("complete"))));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // SetBusy(true) marks a running job; after alMainUpdate the cancel button shows and opening is
    // disabled.
    w.Session()->SetBusy(true);
    w.alMainUpdate();
    QVERIFY(w.btnAbbruchLocal->isVisible());
    QVERIFY(!w.Action("acOpenLocal")->isEnabled());
    w.close();
    w.close();  // a second request while the first waits changes nothing
    // The window looks at a close request 500 ms after it, from its event loop: a timer
    // started after the requests and running longer fires after that look.
    bool looked = false;
    QTimer::singleShot(600, &w, [&] { looked = true; });
    QTRY_VERIFY_WITH_TIMEOUT(looked, 60000);
    QVERIFY(w.isVisible());
    // The refused close must ask the running job to cancel.
    QVERIFY(w.Session()->State().cancelJob);
    // Once the job is no longer busy, a normal close succeeds.
    w.Session()->SetBusy(false);
    CloseAndWait(w);
  }

  void stayOnTopAndTray() {
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("config/Tarnwillow Vesp Zuvo"));
    WriteStringToFile(ConfigFile(dir), "<VespZuvo FirstStart=\"false\"/>");
    ScriptedPrompter prompter;
    TfmVBMain w(prompter, Options(dir, MakeProgramFolder(dir, StubFolder("complete"),
                                                         StubFolder("complete"))));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Visibility is checked after each toggle because changing window flags on a Qt widget hides
    // it until it is shown again.
    w.itVordergrund->setChecked(true);
    QVERIFY(w.windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(w.isVisible());
    w.itVordergrund->setChecked(false);
    QVERIFY(!(w.windowFlags() & Qt::WindowStaysOnTopHint));
    // AdvShapeButton1Click sends the window away; without a system tray it must stay visible.
    w.AdvShapeButton1Click();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
      QVERIFY(w.isVisible());  // minimised, never unreachable
    }
    // A double click on the tray icon must bring the window back.
    w.TrayIcon1DblClick();
    QVERIFY(w.isVisible());
    // F1 shows the help pages beside the program.
    QDir().mkpath(dir.filePath("program/TWLZuvo-help"));
    QVERIFY(WriteStringToFile(dir.filePath("program/TWLZuvo-help/index.html"),
                              "<html><body><a name=\"22100\"></a>Hilfe</body></html>"));
    w.Action("acHilfe")->trigger();
    QTextBrowser* help = nullptr;
    // The help viewer is found as any visible top-level QTextBrowser.
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* b = qobject_cast<QTextBrowser*>(top); b && b->isVisible()) help = b;
    }
    QVERIFY(help);
    QCOMPARE(help->windowTitle(), QString("Tarnwillow Vesp Zuvo - Hilfe"));
    help->close();
    // The last pager tab must switch pcMain to pcSettings, and the first tab back to pcBrowser.
    w.tbPager->setCurrentIndex(w.tbPager->count() - 1);
    QCOMPARE(w.pcMain->currentWidget()->objectName(), QString("pcSettings"));
    w.tbPager->setCurrentIndex(0);
    QCOMPARE(w.pcMain->currentWidget()->objectName(), QString("pcBrowser"));
    CloseAndWait(w);
  }

  void passwordDialogKeepsEmptyEntryOpen() {
    TPasswordDlg dlg(nullptr);
    QCOMPARE(dlg.windowTitle(), QString("Passwort eingeben"));
    // The key-disk button may be enabled only when a keyFileReader exists.
    QVERIFY(!dlg.btnKeyDisk->isEnabled() || dlg.keyFileReader);
    dlg.SetHint("Passwort für: a.twly");
    // SetHint wraps the hint in a centred BLINK paragraph.
    QCOMPARE(dlg.lblHint->text(),
             QString::fromUtf8("<P align=\"center\"><BLINK>Passwort für: a.twly</BLINK></P>"));
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    // Return on an empty entry keeps the dialog open and leaves it cancelled.
    QTest::keyClick(dlg.Password, Qt::Key_Return);
    QVERIFY(dlg.isVisible());
    QVERIFY(dlg.Cancelled());
    QVERIFY(dlg.TextHidden());
    // btnpwdchar toggles between hidden and plain text; two clicks restore hiding.
    dlg.btnpwdchar->click();
    QVERIFY(!dlg.TextHidden());
    dlg.btnpwdchar->click();
    QVERIFY(dlg.TextHidden());
    QCOMPARE(dlg.Password->palette().color(QPalette::Text), QColor(Qt::white));
    QTest::keyClicks(dlg.Password, "ab$41");
    QTest::keyClick(dlg.Password, Qt::Key_Return);
    // A non-empty entry closes the dialog as accepted and clears the edit.
    QVERIFY(!dlg.isVisible());
    QVERIFY(!dlg.Cancelled());
    QVERIFY(dlg.Password->text().isEmpty());
    // TakePasswordText hands the text out once; a second call gives an empty string.
    QCOMPARE(dlg.TakePasswordText(), QString("ab$41"));
    QCOMPARE(dlg.TakePasswordText(), QString());
  }

  void passwordDialogCancel() {
    TPasswordDlg dlg(nullptr);
    dlg.show();
    QTest::keyClicks(dlg.Password, "geheim");
    // Cancelling must also wipe what was typed, leaving nothing to take.
    dlg.btnAbbruch->click();
    QVERIFY(dlg.Cancelled());
    QVERIFY(dlg.Password->text().isEmpty());
    QCOMPARE(dlg.TakePasswordText(), QString());
  }

  void keyboardDialog() {
    TKeyboardEntryDlg dlg(nullptr);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QVERIFY(dlg.windowTitle().size() < 50);
    // With Shift checked igKey1 must add "A", and with it unchecked igKey49 a space, giving "A ".
    dlg.ShiftBox()->setChecked(true);
    QLabel* first = dlg.findChild<QLabel*>("igKey1");
    QVERIFY(first);
    QTest::mouseClick(first, Qt::LeftButton);
    dlg.ShiftBox()->setChecked(false);
    QTest::mouseClick(dlg.findChild<QLabel*>("igKey49"), Qt::LeftButton);
    QCOMPARE(dlg.Model().HiddenText(), QString("A "));
    // The edit shows one asterisk per entered character, never the characters.
    QCOMPARE(dlg.PasswordEdit()->text(), QString("**"));
    QCOMPARE(first->pixmap().size(), QSize(19, 19));
    // Scramble rearranges the keys but keeps the entered text.
    dlg.Scramble();
    QCOMPARE(dlg.PasswordEdit()->text(), QString("**"));
    // ClearText empties both the hidden model text and the edit.
    dlg.ClearText();
    QVERIFY(dlg.Model().HiddenText().isEmpty());
    QVERIFY(dlg.PasswordEdit()->text().isEmpty());
  }

  void nameFiltersForQt() {
    // Each "description|patterns" pair becomes one Qt filter; the expected strings carry the
    // pattern part with ';' turned into spaces and "*.*" into "*".
    QCOMPARE(QtNameFilters("Vesp Laufwerk (*.twly;twl)|*.twly;*.twl|Alle Dateien (*.*)|*.*"),
             (QStringList{"Vesp Laufwerk (*.twly *.twl)", "Alle Dateien (*)"}));
  }

 private:
  // Owned by the test object, so XDG_RUNTIME_DIR names an existing folder through all tests.
  QTemporaryDir runtime_;
};

// QTEST_MAIN creates the QApplication and runs every private slot; the moc include supplies the
// Q_OBJECT code for a class defined in a .cpp file.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
