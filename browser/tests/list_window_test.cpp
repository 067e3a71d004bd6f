// The main window browsing a container: program icons from the programs inside it, read
// once; the desktop's icons by extension; sorting by header clicks; the question before a
// program is opened. Under a virtual X display it also saves a screenshot.
#include "browser/testing/WrappedContainer.h"

#include "browser/ui/dialogs/QtGerman.h"
#include "browser/ui/dialogs/QtPrompter.h"
#include "browser/ui/mainwindow/MainWindow.h"
#include "browser/ui/panes/FolderPane.h"

#include <QAction>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

using namespace vesp::browser;
using vesp::browser::testing::ScriptedPrompter;
using vesp::browser::testing::Bin;
using vesp::browser::testing::Run;

namespace {

// Builds a FAT image holding two folders, two copies of the stub executable, a fake executable and
// text files under several extensions, and wraps it in a password-protected container. It then
// drives TfmVBMain through a ScriptedPrompter: opening the container, the tree and list captions,
// program and extension icons and how often program icons are read, header sorting, the question
// before opening executables, a search, and column widths from a stored configuration.
// initTestCase skips everything when the engine libraries, container tool or stub are missing. On
// xcb it also saves screenshots of the window and a German file dialog.
const QString kStub = QStringLiteral("/usr/share/nsis/Stubs/zlib-x86-unicode");

// Returns the first-column text of each top-level row in display order.
QStringList Captions(QTreeWidget* list) {
  QStringList c;
  for (int i = 0; i < list->topLevelItemCount(); ++i) c << list->topLevelItem(i)->text(0);
  return c;
}

}  // namespace

class ListWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    // A missing prerequisite skips the test instead of failing it.
    for (const QString& need :
         {Bin() + "TWLRawEngine.so", Bin() + "util.so", Bin() + "twl_make_container", kStub}) {
      if (!QFileInfo::exists(need)) QSKIP(qPrintable("needs " + need));
    }
    QVERIFY(work_.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(work_.path()));
    const QString image = work_.filePath("plain.img");
    container_ = work_.filePath("Programme.twly");
    // Creates an 8192-KiB FAT image labelled PROGRAMME, the name the tree's root shows later.
    QVERIFY(Run("mkfs.fat", {"-C", "-n", "PROGRAMME", image, "8192"}));
    QVERIFY(Run("mmd", {"-i", image, "::Werkzeuge"}));
    QVERIFY(Run("mmd", {"-i", image, "::Bilder"}));
    QFile text(work_.filePath("notiz.txt"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    // 1500 bytes of text, copied below under each extension, so the list holds files that differ
    // only by type.
    text.write(QByteArray(1500, 'n'));
    text.close();
    QFile fake(work_.filePath("kaputt.exe"));
    QVERIFY(fake.open(QIODevice::WriteOnly));
    // Begins like an executable but is none, so reading its program icon fails.
    fake.write("MZ kein Programm");
    fake.close();
    QVERIFY(Run("mcopy", {"-i", image, kStub, "::Installer.exe"}));
    // An upper-case .EXE inside a subfolder, read only once that folder is entered.
    QVERIFY(Run("mcopy", {"-i", image, kStub, "::Werkzeuge/setup.EXE"}));
    QVERIFY(Run("mcopy", {"-i", image, fake.fileName(), "::kaputt.exe"}));
    for (const char* name :
         {"notiz.txt", "bild.png", "seite.html", "brief.pdf", "liste.csv", "skript.sh"}) {
      QVERIFY(Run("mcopy", {"-i", image, text.fileName(), QString("::") + name}));
    }
    // 'prog' is the password the prompter gives when the container is opened.
    QVERIFY(testing::WrapImage(image, container_, {.password = "prog"}));
  }

  void browsesWithIconsAndSorts() {
    ScriptedPrompter prompter;
    StartupOptions options;
    options.programFile = Bin() + "TWLZuvo";
    options.appDataDir = work_.filePath("config");
    QDir().mkpath(options.appDataDir);
    TfmVBMain w(prompter, options);
    QVERIFY(!w.StartupFailed());
    // Drops startup messages so later checks see only this test's messages.
    prompter.messages.clear();
    // The queued answers feed the open dialog with the container and its password prompt with
    // prog.
    prompter.files = {container_};
    prompter.passwords = {QString("prog")};
    w.Action("acOpenLocal")->trigger();
    QVERIFY2(w.Session()->State().volumeOpen, qPrintable(prompter.MessageTexts().join('|')));
    TFolderPane& pane = *w.FolderPane();
    // The tree holds the volume root and a Suche node.
    QCOMPARE(w.tvDirectory->topLevelItemCount(), 2);
    QCOMPARE(w.tvDirectory->topLevelItem(0)->text(0), QString("PROGRAMME"));
    QCOMPARE(w.tvDirectory->topLevelItem(1)->text(0), QString("Suche"));
    QVERIFY(w.tvDirectory->topLevelItem(0)->isSelected());
    // Folders come first, then files ordered by name regardless of case, with captions shown
    // without extension.
    QCOMPARE(Captions(w.rightList),
             (QStringList{"Bilder", "Werkzeuge", "bild", "brief", "Installer", "kaputt", "liste",
                          "notiz", "seite", "skript"}));

    // The real program has its own icon; the broken one falls back to its extension's.
    const auto& items = pane.View().items;
    const auto& images = pane.View().imageIndexes;
    auto imageOf = [&](const QString& name) {
      for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].name == name) return images[i];
      }
      return -1;
    };
    // The image read from Installer.exe is indexed after kImageSearch and is 32x32.
    const int program = imageOf("Installer.exe");
    QVERIFY(program > kImageSearch);
    QCOMPARE(pane.Icons().Image(program).availableSizes().value(0), QSize(32, 32));
    QVERIFY(imageOf("kaputt.exe") != program);
    QCOMPARE(imageOf("Bilder"), int(kImageFolder));
    // The desktop's icon theme knows text files; one image per extension.
    if (!QIcon::fromTheme("text-x-generic").isNull()) {
      QVERIFY(imageOf("notiz.txt") > kImageSearch);
      // Either the text and PDF files get different theme images, or PDF falls back to the generic
      // file image.
      QVERIFY(imageOf("notiz.txt") != imageOf("brief.pdf") || imageOf("brief.pdf") == kImageFile);
    }
    // Two reads, for Installer.exe and kaputt.exe in the root; setup.EXE is not read until its
    // folder opens.
    QCOMPARE(pane.Icons().ProgramIconReads(), 2);
    // Listing again reads no program a second time, failures included.
    pane.View().FillFileList();
    QCOMPARE(pane.Icons().ProgramIconReads(), 2);
    // The refill gives the same index, so the cached program image is reused.
    QCOMPARE(imageOf("Installer.exe"), program);

    // Header clicks: name descending, then size.
    w.rightList->header()->sectionClicked(0);
    // Descending name lists the folders in reverse, then the files from skript downward.
    QCOMPARE(Captions(w.rightList).mid(0, 3), (QStringList{"Werkzeuge", "Bilder", "skript"}));
    w.rightList->header()->sectionClicked(1);
    // Section 1 selects mode 2, ascending size, where kaputt, the 16-byte fake, comes third after
    // the two folders.
    QCOMPARE(pane.View().FSortMode, 2);
    QCOMPARE(Captions(w.rightList).at(2), QString("kaputt"));

    // A program asks before it is opened; No opens nothing.
    int opened = 0;
    // Replaces the real opener, so opening is counted instead of performed.
    pane.View().openFile = [&](const TFatItem&) { ++opened; };
    auto rowOf = [&](const QString& caption) {
      for (int i = 0; i < w.rightList->topLevelItemCount(); ++i) {
        if (w.rightList->topLevelItem(i)->text(0) == caption) return w.rightList->topLevelItem(i);
      }
      return static_cast<QTreeWidgetItem*>(nullptr);
    };
    prompter.messages.clear();
    // The queued No answers the question asked for Installer.exe.
    prompter.messageAnswers = {MessageAnswer::No};
    emit w.rightList->itemDoubleClicked(rowOf("Installer"), 0);
    QCOMPARE(opened, 0);
    QCOMPARE(prompter.MessageTexts(), QStringList{ExecutableOpenQuestion("Installer.exe")});
    prompter.messageAnswers = {MessageAnswer::Yes};
    // The script gets the queued Yes and opens; the text file after it opens with no question.
    emit w.rightList->itemDoubleClicked(rowOf("skript"), 0);
    QCOMPARE(opened, 1);
    prompter.messages.clear();
    emit w.rightList->itemDoubleClicked(rowOf("notiz"), 0);
    QCOMPARE(opened, 2);
    QVERIFY(prompter.messages.empty());

    // Into a folder by double-click: its program is read through the engine too.
    emit w.rightList->itemDoubleClicked(rowOf("Werkzeuge"), 0);
    QCOMPARE(Captions(w.rightList), (QStringList{"..", "setup"}));
    // Entering Werkzeuge reads setup.EXE, the third program icon read.
    QCOMPARE(pane.Icons().ProgramIconReads(), 3);
    QVERIFY(w.tvDirectory->currentItem() && w.tvDirectory->currentItem()->text(0) == "Werkzeuge");

    // A search from the command shows the fifth column.
    emit w.rightList->itemDoubleClicked(rowOf(".."), 0);
    prompter.inputs = {QString("*.exe")};
    w.Action("acSearch")->setEnabled(true);
    w.Action("acSearch")->trigger();
    QCOMPARE(w.rightList->columnCount(), 5);
    QCOMPARE(w.rightList->headerItem()->text(4), QString("Verzeichnis"));
    // Three matches for *.exe, setup.EXE included, with the Suche node selected.
    QCOMPARE(w.rightList->topLevelItemCount(), 3);
    QVERIFY(w.tvDirectory->topLevelItem(1)->isSelected());
    // Narrow widths from an earlier session still show the short columns whole.
    const QString config = QDir(options.appDataDir).filePath("Tarnwillow Vesp Zuvo/VespZuvo.xml");
    // The file is written after the unmount, so the next window starts from these widths.
    w.Action("acUnmount")->trigger();
    {
      QFile stored(config);
      QVERIFY(stored.open(QIODevice::WriteOnly));
      // Name keeps 120 while size, type and date get 20 pixels, too narrow for their contents.
      stored.write(
          "<VespZuvo FirstStart=\"false\" Name_Width=\"120\" Size_Width=\"20\" "
          "Type_Width=\"20\" Modified_Width=\"20\" Path_Width=\"60\"/>");
    }
    {
      TfmVBMain narrow(prompter, options);
      QVERIFY(!narrow.StartupFailed());
      prompter.files = {container_};
      prompter.passwords = {QString("prog")};
      narrow.Action("acOpenLocal")->trigger();
      QVERIFY(narrow.Session()->State().volumeOpen);
      // For columns 1 to 3, the width must cover the header's size hint and every row's text.
      auto checkWhole = [&](const char* where) {
        QTreeWidget* list = narrow.rightList;
        const QFontMetrics metrics(list->font());
        for (int c = 1; c <= 3; ++c) {
          QVERIFY2(list->columnWidth(c) >= list->header()->sectionSizeHint(c),
                   qPrintable(QString("%1: header %2").arg(where).arg(c)));
          for (int i = 0; i < list->topLevelItemCount(); ++i) {
            const QString text = list->topLevelItem(i)->text(c);
            QVERIFY2(list->columnWidth(c) >= metrics.horizontalAdvance(text),
                     qPrintable(QString("%1: %2").arg(where, text)));
          }
        }
        QCOMPARE(list->columnWidth(0), 120);  // the name keeps the user's width
      };
      checkWhole("folder");
      QVERIFY(Captions(narrow.rightList).contains("Bilder"));  // its type: "Verzeichnis"
      prompter.inputs = {QString("*.exe")};
      narrow.Action("acSearch")->setEnabled(true);
      narrow.Action("acSearch")->trigger();
      QCOMPARE(narrow.rightList->columnCount(), 5);
      checkWhole("search");
      narrow.Action("acUnmount")->trigger();
    }
    // The first window reopens the container with the same answers and repeats the search, so the
    // screenshot shows its results.
    w.Action("acOpenLocal")->setEnabled(true);
    prompter.files = {container_};
    prompter.passwords = {QString("prog")};
    w.Action("acOpenLocal")->trigger();
    QVERIFY(w.Session()->State().volumeOpen);
    prompter.inputs = {QString("*.exe")};
    w.Action("acSearch")->setEnabled(true);
    w.Action("acSearch")->trigger();

    // Runs only on an X display; elsewhere the test goes straight to the final unmount.
    if (QGuiApplication::platformName() == "xcb") {
      w.resize(1100, 700);
      w.show();
      QVERIFY(QTest::qWaitForWindowExposed(&w));
      QVERIFY(pane.View().SelectNode(pane.View().FRootNode()));
      QTest::qWait(300);
      // The desktop's icons by type, as they are drawn in the screenshot.
      QStringList iconNames;
      for (const char* name : {"notiz.txt", "bild.png", "brief.pdf", "skript.sh"}) {
        iconNames << pane.Icons().Image(imageOf(name)).name();
      }
      // The four types must each have a distinct icon name.
      QCOMPARE(QSet<QString>(iconNames.begin(), iconNames.end()).size(), iconNames.size());
      const QString shot = qEnvironmentVariable("VESP_BINARY_DIR") + "/TWLZuvo-list.png";
      QVERIFY(w.grab().save(shot));  // the window alone, whatever else the display shows
      // A file over 1000 bytes shows that something was drawn.
      QVERIFY(QFileInfo(shot).size() > 1000);

      // The open dialog as the program shows it: Qt's own texts in German too, one
      // pattern list per filter.
      QVERIFY(InstallQtGermanTranslations(*QCoreApplication::instance()));
      QFileDialog dialog(&w, QStringLiteral("Vesp Laufwerk auswählen"));
      dialog.setOption(QFileDialog::DontUseNativeDialog);
      dialog.setNameFilters(
          QtNameFilters("Vesp Laufwerk (*.twly;twl)|*.twly;*.twl|Alle Dateien (*.*)|*.*"));
      dialog.setDirectory(work_.path());
      dialog.show();
      QVERIFY(QTest::qWaitForWindowExposed(&dialog));
      QTest::qWait(300);
      QStringList labels;
      for (const QLabel* label : dialog.findChildren<QLabel*>()) labels << label->text();
      // No English label may remain once the German translations are installed.
      for (const char* english : {"Look in:", "File &name:", "Files of type:"}) {
        QVERIFY2(!labels.contains(english), qPrintable(labels.join('|')));
      }
      QVERIFY2(labels.contains("Suchen in:") && labels.contains("Datei&name:"),
               qPrintable(labels.join('|')));
      const QString dialogShot =
          qEnvironmentVariable("VESP_BINARY_DIR") + "/TWLZuvo-open-dialog.png";
      QVERIFY(dialog.grab().save(dialogShot));
      dialog.reject();
    }
    w.Action("acUnmount")->trigger();
    // Unmounting empties both the tree and the list.
    QCOMPARE(w.tvDirectory->topLevelItemCount(), 0);
    QCOMPARE(w.rightList->topLevelItemCount(), 0);
  }

 private:
  QTemporaryDir work_;
  QString container_;
};

QTEST_MAIN(ListWindowTest)
#include "list_window_test.moc"
