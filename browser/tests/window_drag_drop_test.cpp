// The window's drag and drop and clipboard commands with a real container: the handlers
// the drag loop calls are called directly (no drag loop runs without a display), the
// clipboard is the real one; the container is checked with fsck.fat and mtools afterwards.
#include "browser/testing/ScriptedPrompter.h"
#include "browser/testing/TransferTools.h"

#include "browser/dropfiles/DroppedFiles.h"
#include "browser/ui/mainwindow/MainWindow.h"
#include "browser/ui/panes/FolderPane.h"

#include <QAction>
#include <QClipboard>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QtTest>

using namespace vesp::browser;
using namespace vesp::browser::testing;

namespace {

QTreeWidgetItem* Row(TfmVBMain& w, const QString& name) {
  for (int i = 0; i < w.rightList->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = w.rightList->topLevelItem(i);
    const size_t index = row->data(0, Qt::UserRole).toULongLong();
    const auto& items = w.FolderPane()->View().items;
    if (index < items.size() && items[index].name == name) return row;
  }
  return nullptr;
}

QTreeWidgetItem* TreeRow(TfmVBMain& w, const QString& text) {
  const QList<QTreeWidgetItem*> found =
      w.tvDirectory->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
  return found.isEmpty() ? nullptr : found.front();
}

void Select(TfmVBMain& w, const QStringList& names) {
  w.rightList->clearSelection();
  for (const QString& n : names) {
    if (QTreeWidgetItem* row = Row(w, n)) row->setSelected(true);
  }
}

void ChooseWipe(TfmVBMain& w, const QString& choice) {
  for (QGroupBox* box : w.findChildren<QGroupBox*>()) {
    if (box->title() != QStringLiteral("Exportierte Dateien beim Schließen sicher löschen"))
      continue;
    for (QRadioButton* r : box->findChildren<QRadioButton*>()) {
      if (r->text() == choice) r->setChecked(true);
    }
  }
}

}  // namespace

class WindowDragDropTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    for (const QString& need :
         {Bin() + "TWLRawEngine.so", Bin() + "util.so", Bin() + "twl_make_container"}) {
      if (!QFileInfo::exists(need)) QSKIP(qPrintable("needs " + need));
    }
    QVERIFY(work_.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(work_.path()));
    qputenv("TMPDIR", QFile::encodeName(work_.path()));
    image_ = work_.filePath("plain.img");
    QVERIFY(Run("mkfs.fat", {"-C", "-n", "VESPTEST", image_, "8192"}));
    QVERIFY(WriteAllTo(work_.filePath("notiz.txt"), Pattern(70000, 1)));
    QVERIFY(WriteAllTo(work_.filePath("x.txt"), Pattern(5000, 2)));
    for (const char* dir : {"abc", "abc/sub", "abcd"})
      QVERIFY(Run("mmd", {"-i", image_, QString("::") + dir}));
    QVERIFY(Run("mcopy", {"-i", image_, work_.filePath("notiz.txt"), "::notiz.txt"}));
    QVERIFY(Run("mcopy", {"-i", image_, work_.filePath("x.txt"), "::abc/sub/x.txt"}));
    container_ = work_.filePath("Tresor.twly");
    QVERIFY(WrapImage(image_, container_));
  }

  void dragOutCopyAndWipeAtClose() {
    ScriptedPrompter prompter;
    auto w = MakeWindow(prompter);
    Select(*w, {"notiz.txt", "abc"});
    std::unique_ptr<QMimeData> data = w->StartDragOffer();
    QVERIFY(data);
    QVERIFY(w->Logbuch->toPlainText().contains("Nutzen Sie stattdessen die Exportfunktion"));
    // Our own entries are no drop for the list, only for the tree.
    QVERIFY(!w->DropFileRightListAccepts(data.get()));
    const QStringList local = LocalFilesOf(data.get());
    QCOMPARE(local.size(), 2);
    const QString root = QFileInfo(local[0]).absolutePath();
    const auto expected = ImageTree(image_, work_.filePath("mcopy"));
    const auto staged = TreeOf(root);
    QVERIFY(staged.at("notiz.txt") == expected.at("notiz.txt"));
    QVERIFY(staged.at("abc/sub/x.txt") == expected.at("abc/sub/x.txt"));
    // The clipboard copy: the same entries, from the same container only.
    Select(*w, {"notiz.txt"});
    w->Action("acCopyToClipBoard")->trigger();
    const QStringList pasted = LocalFilesOf(QGuiApplication::clipboard()->mimeData());
    QCOMPARE(pasted.size(), 1);
    QCOMPARE(ReadAll(pasted[0]), Pattern(70000, 1));
    // Closing wipes every staged copy and the folders they lay in.
    ChooseWipe(*w, "automatisch");
    w->Action("acUnmount")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(w->Session()->State().wipeDone && !w->Session()->State().busy, 60000);
    QVERIFY(!QFileInfo::exists(local[0]));
    QVERIFY(!QFileInfo::exists(root));
    QVERIFY(!QFileInfo::exists(pasted[0]));
    QVERIFY(LocalFilesOf(QGuiApplication::clipboard()->mimeData()).isEmpty());
    QGuiApplication::clipboard()->clear();
  }

  void treeDropMovesAndPasteImports() {
    {
      ScriptedPrompter prompter;
      auto w = MakeWindow(prompter);
      Select(*w, {"abc"});
      std::unique_ptr<QMimeData> data = w->StartDragOffer();
      QVERIFY(data);
      // Refused: the folder itself and its own subfolder; outside files never reach the tree.
      // A refused row is not shown as the drop target; the one that takes the drop is, until
      // the pointer leaves the tree.
      QVERIFY(!w->DropTargetShown());
      QVERIFY(!w->droDragOver(data.get(), TreeRow(*w, "abc")));
      QVERIFY(!w->DropTargetShown());
      QMimeData outside;
      outside.setUrls({QUrl::fromLocalFile(work_.filePath("x.txt"))});
      QVERIFY(!w->droDragOver(&outside, TreeRow(*w, "abcd")));
      QVERIFY(!w->DropTargetShown());
      // "abcd" begins with "abc" but is not below it.
      QVERIFY(w->droDragOver(data.get(), TreeRow(*w, "abcd")));
      QCOMPARE(w->DropTargetShown(), TreeRow(*w, "abcd"));
      QVERIFY(!w->droDragOver(data.get(), TreeRow(*w, "abc")));
      QVERIFY(!w->DropTargetShown());
      QVERIFY(w->droDragOver(data.get(), TreeRow(*w, "abcd")));
      w->droLeave();
      QVERIFY(!w->DropTargetShown());
      // Through the tree's own events: a move over a row shows it, leaving shows none.
      {
        QTreeWidget* tree = w->findChild<QTreeWidget*>(QStringLiteral("tvDirectory"));
        QVERIFY(tree);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        tree->scrollToItem(TreeRow(*w, "abcd"));
        const QPoint at = tree->visualItemRect(TreeRow(*w, "abcd")).center();
        // The enter makes the tree the drag's target; the moves and the leave go to it.
        QDragEnterEvent enter(at, Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(tree->viewport(), &enter);
        QVERIFY(enter.isAccepted());
        QDragMoveEvent move(at, Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(tree->viewport(), &move);
        QCOMPARE(w->DropTargetShown(), TreeRow(*w, "abcd"));
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(tree->viewport(), &leave);
        QVERIFY(!w->DropTargetShown());
      }
      w->droDrop(data.get(), TreeRow(*w, "abcd"));
      QTRY_VERIFY(!Row(*w, "abc"));
      QTRY_VERIFY(!w->DropTargetShown());
      QVERIFY(w->Session()->State().currentPath.isEmpty());
      // Outside files through the clipboard: imported into the shown folder.
      QVERIFY(w->DropFileRightListAccepts(&outside));
      auto* copied = new QMimeData;
      copied->setUrls({QUrl::fromLocalFile(work_.filePath("x.txt"))});
      QGuiApplication::clipboard()->setMimeData(copied);
      w->alMainUpdate();
      QVERIFY(w->Action("acPaste")->isEnabled());
      w->Action("acPaste")->trigger();
      QTRY_VERIFY_WITH_TIMEOUT(!w->Session()->State().busy && Row(*w, "x.txt"), 60000);
      QGuiApplication::clipboard()->clear();
      ChooseWipe(*w, "nie");
      w->Action("acUnmount")->trigger();
    }
    const QString plain = work_.filePath("after.img");
    QVERIFY(UnwrapImage(container_, plain));
    QByteArray report;
    QVERIFY2(FsckClean(plain, &report), report.constData());
    QByteArray listing;
    QVERIFY(Run("mdir", {"-/", "-b", "-i", plain, "::"}, &listing));
    QVERIFY2(listing.contains("::/abcd/abc/sub/x.txt"), listing.constData());
    QVERIFY2(!listing.contains("::/abc/"), listing.constData());
    const auto tree = ImageTree(plain, work_.filePath("after"));
    QVERIFY(tree.at("x.txt") == Pattern(5000, 2));
    QVERIFY(tree.at("abcd/abc/sub/x.txt") == Pattern(5000, 2));
  }

 private:
  std::unique_ptr<TfmVBMain> MakeWindow(ScriptedPrompter& prompter) {
    StartupOptions options;
    options.programFile = Bin() + "TWLZuvo";
    options.appDataDir = work_.filePath("config");
    QDir().mkpath(options.appDataDir);
    auto w = std::make_unique<TfmVBMain>(prompter, options);
    if (w->StartupFailed()) return w;
    w->ExportedFiles().openFile = [](const QString&) { return true; };
    prompter.files = {container_};
    prompter.passwords = {QString("pw")};
    w->Action("acOpenLocal")->trigger();
    return w;
  }

  QTemporaryDir work_;
  QString image_, container_;
};

QTEST_MAIN(WindowDragDropTest)
#include "window_drag_drop_test.moc"
