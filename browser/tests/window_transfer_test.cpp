// Import, wiping and the watcher through the main window: the two import commands, the
// copy a double-click made wiped at close and at quit, and "nie" leaving the copies.
#include "browser/testing/ScriptedPrompter.h"
#include "browser/testing/TransferTools.h"

#include "browser/model/transfers/WipeJob.h"
#include "browser/ui/mainwindow/MainWindow.h"
#include "browser/ui/panes/FolderPane.h"

#include <QAbstractButton>
#include <QAction>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <sys/stat.h>
#include <utime.h>

using namespace vesp::browser;
using namespace vesp::browser::testing;

namespace {

// lstat does not follow links, so a symlink still at the path counts as present; the cases ask
// whether the name itself is gone.
bool Exists(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Checks every radio button labelled choice in every group box titled group; with no match nothing
// changes and the window keeps its current setting.
void Choose(TfmVBMain& w, const QString& group, const QString& choice) {
  for (QGroupBox* box : w.findChildren<QGroupBox*>()) {
    if (box->title() != group) continue;
    for (QRadioButton* r : box->findChildren<QRadioButton*>()) {
      if (r->text() == choice) r->setChecked(true);
    }
  }
}

// A row's Qt::UserRole data on column 0 is an index into the folder pane's view items; an index
// past the end is skipped, and nullptr comes back when no entry has that name.
QTreeWidgetItem* Row(TfmVBMain& w, const QString& name) {
  for (int i = 0; i < w.rightList->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = w.rightList->topLevelItem(i);
    const size_t index = row->data(0, Qt::UserRole).toULongLong();
    const auto& items = w.FolderPane()->View().items;
    if (index < items.size() && items[index].name == name) return row;
  }
  return nullptr;
}

// Choose finds the boxes by these titles, so they must match the window's group boxes exactly.
const QString kWipeGroup = QStringLiteral("Exportierte Dateien beim Schließen sicher löschen");
const QString kReimportGroup = QStringLiteral("Geänderte exportierte Dateien zurückspeichern");

}  // namespace

class WindowTransferTest : public QObject {
  Q_OBJECT
 private slots:
  // The whole class is skipped when a program file or a FAT tool is missing; a tool counts as
  // missing when Tool gives back the bare name unchanged.
  void initTestCase() {
    for (const QString& need :
         {Bin() + "TWLRawEngine.so", Bin() + "util.so", Bin() + "twl_make_container"}) {
      if (!QFileInfo::exists(need)) QSKIP(qPrintable("needs " + need));
    }
    for (const char* tool : {"mkfs.fat", "mcopy", "fsck.fat"}) {
      if (Tool(tool) == tool) QSKIP(qPrintable(QString("needs ") + tool));
    }
    QVERIFY(work_.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(work_.path()));
    const QString image = work_.filePath("plain.img");
    // Builds an 8192 KiB FAT image labelled VESPTEST. The 70000-byte notiz.txt is copied into it,
    // and the image is wrapped into the container that every case opens.
    QVERIFY(Run("mkfs.fat", {"-C", "-n", "VESPTEST", image, "8192"}));
    QVERIFY(WriteAllTo(work_.filePath("notiz.txt"), Pattern(70000, 1)));
    QVERIFY(Run("mcopy", {"-i", image, work_.filePath("notiz.txt"), "::notiz.txt"}));
    container_ = work_.filePath("Tresor.twly");
    QVERIFY(WrapImage(image, container_));
  }

  void importCommandsAndWipeAtClose() {
    Window win(*this);
    TfmVBMain& w = *win.w;
    // "D": files; "V": one folder.
    const QString src = work_.filePath("src");
    QDir().mkpath(src + "/Ordner");
    QVERIFY(WriteAllTo(src + "/neu.txt", "neu"));
    QVERIFY(WriteAllTo(src + "/Ordner/drin.txt", "drin"));
    win.prompter.fileLists = {QStringList{src + "/neu.txt"}};
    w.Action("acImportMulti")->trigger();
    // Each import runs while the session is busy; waiting for busy to clear keeps the second
    // trigger from starting during the first import.
    QTRY_VERIFY_WITH_TIMEOUT(!w.Session()->State().busy, 60000);
    win.prompter.folders = {src + "/Ordner"};
    w.Action("acImportDirectory")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!w.Session()->State().busy, 60000);
    QVERIFY(Row(w, "neu.txt"));
    QVERIFY(Row(w, "Ordner"));

    // A double-click's copy, an editor's side file beside it: "automatisch" wipes the copy
    // and keeps the file no export wrote, saying so; the folder stays while it holds it.
    const QString copy = win.DoubleClick("notiz.txt");
    QVERIFY(!copy.isEmpty());
    const QString privateFolder = QFileInfo(copy).absolutePath();
    const QString side = privateFolder + "/.notiz.txt.swp";
    QVERIFY(WriteAllTo(side, "side"));
    Choose(w, kWipeGroup, "automatisch");
    w.Action("acUnmount")->trigger();
    // wipeDone together with busy cleared marks the end of the close's wipe job.
    QTRY_VERIFY_WITH_TIMEOUT(w.Session()->State().wipeDone && !w.Session()->State().busy, 60000);
    QVERIFY(!Exists(copy));
    QCOMPARE(ReadAll(side), QByteArray("side"));
    QTRY_VERIFY(w.Logbuch->toPlainText().contains("erfolgreich gelöscht"));
    QVERIFY(w.Logbuch->toPlainText().contains(KeptCopyLine(side)));
    QVERIFY(w.ExportedFiles().Files().empty());
    QVERIFY(QFile::remove(side));

    // "nie": the list is emptied, the copy stays.
    win.Open();
    const QString kept = win.DoubleClick("notiz.txt");
    Choose(w, kWipeGroup, "nie");
    w.Action("acUnmount")->trigger();
    // With "nie" this is checked right after the trigger, without waiting: the setting starts no
    // job.
    QVERIFY(w.Session()->State().wipeDone);
    QVERIFY(w.ExportedFiles().Files().empty());
    QCOMPARE(ReadAll(kept), Pattern(70000, 1));
    QVERIFY(QFile::remove(kept));

    // The two imports must have landed in the container's image, and the image must pass fsck.
    QVERIFY(UnwrapImage(container_, work_.filePath("after.img")));
    QByteArray report;
    QVERIFY2(FsckClean(work_.filePath("after.img"), &report), report.constData());
    const auto tree = ImageTree(work_.filePath("after.img"), work_.filePath("after"));
    QVERIFY(tree.at("neu.txt") == "neu");
    QVERIFY(tree.at("Ordner/drin.txt") == "drin");
  }

  // Quitting with a copy open: it is taken back when changed, then wiped; the window
  // waits for both.
  void quitTakesBackThenWipes() {
    Window win(*this);
    TfmVBMain& w = *win.w;
    const QString copy = win.DoubleClick("notiz.txt");
    QVERIFY(!copy.isEmpty());
    QVERIFY(w.FileWatcherTimer()->isActive());
    Choose(w, kWipeGroup, "automatisch");
    Choose(w, kReimportGroup, "automatisch");
    QVERIFY(WriteAllTo(copy, "geaendert"));
    // Setting the time 5 s ahead makes the copy's modification time later than its export, even
    // when the write falls in the same second.
    const time_t later = time(nullptr) + 5;
    struct utimbuf t {
      later, later
    };
    QCOMPARE(::utime(QFile::encodeName(copy).constData(), &t), 0);
    // The window waits for the take-back and the wipe, so the check waits for the copy to be gone,
    // the wipe to be done and the volume to be closed.
    w.close();
    QTRY_VERIFY_WITH_TIMEOUT(
        !Exists(copy) && w.Session()->State().wipeDone && !w.Session()->State().volumeOpen, 60000);
    QVERIFY(UnwrapImage(container_, work_.filePath("quit.img")));
    const auto tree = ImageTree(work_.filePath("quit.img"), work_.filePath("quit"));
    QVERIFY(tree.at("notiz.txt") == "geaendert");
    // Put the entry back for other cases.
    QVERIFY(WriteAllTo(work_.filePath("notiz.txt"), Pattern(70000, 1)));
  }

 private:
  // prompter is declared before w, so it is built before the window that takes it by reference and
  // destroyed after it.
  struct Window {
    explicit Window(WindowTransferTest& t) : test(t) {
      StartupOptions options;
      options.programFile = Bin() + "TWLZuvo";
      options.appDataDir = t.work_.filePath("config");
      QDir().mkpath(options.appDataDir);
      w = std::make_unique<TfmVBMain>(prompter, options);
      // The lambda keeps QVERIFY's early return inside itself: a failure is recorded, and the
      // constructor still finishes.
      [&] { QVERIFY(!w->StartupFailed()); }();
      const QString temp = t.work_.filePath("temp");
      QDir().mkpath(temp);
      w->findChild<QLineEdit*>("edtTempFilePath")->setText(temp);
      // Replaces the opener with one that only reports success.
      w->ExportedFiles().openFile = [](const QString&) { return true; };
      Open();
    }
    // Closing with "nie" leaves the copies alone, and each case starts its own Window on a closed
    // volume. While a job is still busy, no unmount is attempted.
    ~Window() {
      if (w->Session()->State().volumeOpen && !w->Session()->State().busy) {
        Choose(*w, kWipeGroup, "nie");
        w->Action("acUnmount")->trigger();
      }
    }
    void Open() {
      prompter.messages.clear();
      // Queues the answers that acOpenLocal asks for: the container's path and the password.
      prompter.files = {test.container_};
      prompter.passwords = {QString("pw")};
      w->Action("acOpenLocal")->trigger();
      [&] { QVERIFY(w->Session()->State().volumeOpen); }();
    }
    QString DoubleClick(const QString& name) {
      QTreeWidgetItem* row = Row(*w, name);
      if (!row) return QString();
      // The size before the click lets the wait end once the list has grown, and back() is then
      // the new entry.
      const size_t before = w->ExportedFiles().Files().size();
      emit w->rightList->itemDoubleClicked(row, 0);
      if (!QTest::qWaitFor(
              [&] {
                return !w->Session()->State().busy && w->ExportedFiles().Files().size() > before;
              },
              60000)) {
        return QString();
      }
      return w->ExportedFiles().Files().back().LocalPath;
    }
    WindowTransferTest& test;
    ScriptedPrompter prompter;
    std::unique_ptr<TfmVBMain> w;
  };

  // The work folder, and the container in it, outlive the cases; the quit case writes notiz.txt's
  // original content back for later cases.
  QTemporaryDir work_;
  QString container_;
};

QTEST_MAIN(WindowTransferTest)
#include "window_transfer_test.moc"
