// The export through the main window: select rows, "Exportiere Auswahl", the commands a
// running job disables, and the copy a double-click opens with its application.
#include "browser/testing/WrappedContainer.h"

#include "browser/ui/mainwindow/MainWindow.h"
#include "browser/ui/panes/FolderPane.h"

#include <QAction>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QtTest>

using namespace vesp::browser;
using vesp::browser::testing::ScriptedPrompter;
using vesp::browser::testing::Bin;
using vesp::browser::testing::Run;
using vesp::browser::testing::Tool;

namespace {

// A file that cannot be opened reads as "<missing>", so a failed comparison prints a readable
// value instead of an empty array.
QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

}  // namespace

class WindowExportTest : public QObject {
  Q_OBJECT
 private slots:
  // The test is skipped, not failed, when a built binary or a FAT tool is absent; a tool whose
  // lookup gives back its bare name counts as absent.
  void initTestCase() {
    for (const QString& need :
         {Bin() + "TWLRawEngine.so", Bin() + "util.so", Bin() + "twl_make_container"}) {
      if (!QFileInfo::exists(need)) QSKIP(qPrintable("needs " + need));
    }
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd"}) {
      if (Tool(tool) == tool) QSKIP(qPrintable(QString("needs ") + tool));
    }
    QVERIFY(work_.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(work_.path()));
    const QString image = work_.filePath("plain.img");
    QVERIFY(Run("mkfs.fat", {"-C", "-n", "VESPTEST", image, "8192"}));
    const QString payload = work_.filePath("payload.bin");
    QFile f(payload);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The 2 MiB of 'a' has every 4099th byte replaced by the low byte of its index; for example,
    // index 4099 holds 3. A shifted or reordered chunk therefore changes the content.
    QByteArray bytes(2 * 1024 * 1024, 'a');
    for (int i = 0; i < bytes.size(); i += 4099) bytes[i] = char(i);
    f.write(bytes);
    f.close();
    QVERIFY(Run("mmd", {"-i", image, "::Ordner"}));
    QVERIFY(Run("mcopy", {"-i", image, payload, "::Ordner/daten.bin"}));
    // Both files in the image carry the same payload, so each exported copy is compared with
    // payload_.
    QVERIFY(Run("mcopy", {"-i", image, payload, "::notiz.txt"}));
    payload_ = bytes;
    container_ = work_.filePath("Tresor.twly");
    QVERIFY(testing::WrapImage(image, container_));
  }

  void exportSelectionAndOpenAFile() {
    ScriptedPrompter prompter;
    StartupOptions options;
    options.programFile = Bin() + "TWLZuvo";
    options.appDataDir = work_.filePath("config");
    QDir().mkpath(options.appDataDir);
    TfmVBMain w(prompter, options);
    QVERIFY(!w.StartupFailed());
    // Messages from startup are dropped so that only this test's boxes remain.
    prompter.messages.clear();
    prompter.files = {container_};
    prompter.passwords = {QString("pw")};
    w.Action("acOpenLocal")->trigger();
    QVERIFY(w.Session()->State().volumeOpen);

    // Every row except "..": the folder and the file.
    for (int i = 0; i < w.rightList->topLevelItemCount(); ++i) {
      QTreeWidgetItem* row = w.rightList->topLevelItem(i);
      row->setSelected(row->text(0) != "..");
    }
    const QString out = work_.filePath("ziel");
    prompter.folders = {out};
    bool sawBusyState = false;
    // The hook runs on every view change but acts only while busy. At such a moment, unmount and
    // multi-export must be disabled and cancel enabled, as one combined observation.
    w.Session()->viewChanged = [&] {
      if (!w.Session()->State().busy) return;
      w.alMainUpdate();
      if (!w.Action("acUnmount")->isEnabled() && w.Action("acCancelAction")->isEnabled() &&
          !w.Action("acExportMulti")->isEnabled()) {
        sawBusyState = true;
      }
    };
    w.Action("acExportMulti")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!w.Session()->State().busy, 60000);
    QVERIFY(sawBusyState);
    QCOMPARE(ReadAll(out + "/notiz.txt"), payload_);
    QCOMPARE(ReadAll(out + "/Ordner/daten.bin"), payload_);
    // The export registers exactly its two written files with ExportedFiles.
    QCOMPARE(w.ExportedFiles().Files().size(), size_t(2));
    QTRY_VERIFY(w.Logbuch->toPlainText().contains("erfolgreich exportiert"));

    // A double-click on the file opens a private copy with its application.
    QStringList opened;
    // Opening is replaced by a recorder, so no outside application starts and the opened path can
    // be checked.
    w.ExportedFiles().openFile = [&](const QString& p) {
      opened << p;
      return true;
    };
    QTreeWidgetItem* file = nullptr;
    for (int i = 0; i < w.rightList->topLevelItemCount(); ++i) {
      QTreeWidgetItem* row = w.rightList->topLevelItem(i);
      // A row keeps its index into the folder pane's items under Qt::UserRole; the bound check
      // skips rows whose index has no item.
      const size_t index = row->data(0, Qt::UserRole).toULongLong();
      const auto& items = w.FolderPane()->View().items;
      if (index < items.size() && items[index].name == "notiz.txt") file = row;
    }
    QVERIFY(file);
    emit w.rightList->itemDoubleClicked(file, 0);
    QTRY_VERIFY_WITH_TIMEOUT(!w.Session()->State().busy && !opened.isEmpty(), 60000);
    QCOMPARE(ReadAll(opened[0]), payload_);
    QCOMPARE(QFileInfo(opened[0]).fileName(), QString("notiz.txt"));
    // The double-click adds its own copy, bringing the count from two to three.
    QCOMPARE(w.ExportedFiles().Files().size(), size_t(3));
    // The hook captures this function's locals by reference, so it is replaced with an empty one
    // before the unmount can change the view.
    w.Session()->viewChanged = [] {};
    w.Action("acUnmount")->trigger();
  }

 private:
  QTemporaryDir work_;
  QString container_;
  QByteArray payload_;
};

QTEST_MAIN(WindowExportTest)
#include "window_export_test.moc"
