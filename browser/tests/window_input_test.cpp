// The main window as a user works it with the keyboard, through the real engine: Delete,
// Ctrl+C and Ctrl+V in the list and the tree, F2 onto a name that is taken, the columns of
// a search at the window's default size, and a container cut short.
#include "browser/testing/WrappedContainer.h"

#include "browser/dropfiles/DroppedFiles.h"
#include "browser/model/transfers/DragStaging.h"
#include "browser/model/transfers/FileOperations.h"
#include "browser/ui/mainwindow/MainWindow.h"
#include "browser/ui/panes/FolderPane.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using namespace vesp::browser;
using vesp::browser::testing::ScriptedPrompter;
using vesp::browser::testing::Bin;

namespace {

// Reads the whole file through the hash and returns an empty array when the file cannot be opened,
// so two unreadable files also compare equal.
QByteArray Sha(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(&f);
  return hash.result();
}

// Collects the names held by the folder pane's model items in model order, not the text shown in
// the list rows.
QStringList Names(TfmVBMain& w) {
  QStringList out;
  for (const TFatItem& item : w.FolderPane()->View().items) out << item.name;
  return out;
}

// Finds the list row for a name by matching the model entry it points to, and returns null when no
// row matches.
QTreeWidgetItem* ListRow(TfmVBMain& w, const QString& name) {
  const auto& items = w.FolderPane()->View().items;
  for (int i = 0; i < w.rightList->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = w.rightList->topLevelItem(i);
    // Each row stores its index into the pane's items under Qt::UserRole; an index at or past the
    // item count is skipped rather than read.
    const size_t index = row->data(0, Qt::UserRole).toULongLong();
    if (index < items.size() && items[index].name == name) return row;
  }
  return nullptr;
}

// Walks every item of the directory tree, nested ones included, and returns the first whose first
// column shows the text exactly.
QTreeWidgetItem* TreeRow(TfmVBMain& w, const QString& text) {
  QTreeWidgetItemIterator it(w.tvDirectory);
  for (; *it; ++it) {
    if ((*it)->text(0) == text) return *it;
  }
  return nullptr;
}

void SelectOnly(TfmVBMain& w, const QString& name) {
  QTreeWidgetItem* row = ListRow(w, name);
  QVERIFY2(row, qPrintable(name));
  // Not through the view's own command, which reads the keyboard's modifiers.
  w.rightList->setCurrentItem(row, 0, QItemSelectionModel::NoUpdate);
  w.rightList->clearSelection();
  row->setSelected(true);
  // Exactly one selected row, so a command run by a key acts on this entry only.
  QCOMPARE(w.rightList->selectedItems().size(), 1);
}

// The window's widget takes the keys as a user's typing would reach it.
void Focus(TfmVBMain& w, QWidget* widget) {
  w.activateWindow();
  // The window must be the active one before setFocus can give a child the keyboard focus; each
  // wait allows up to ten seconds.
  QVERIFY(QTest::qWaitForWindowActive(&w, 10000));
  widget->setFocus(Qt::OtherFocusReason);
  QTRY_VERIFY_WITH_TIMEOUT(widget->hasFocus(), 10000);
}

}  // namespace

class WindowInputTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    if (!QFileInfo::exists(Bin() + "TWLRawEngine.so")) QSKIP("needs the raw engine");
    if (!testing::HaveTools({"mkfs.fat", "mcopy", "mmd"})) QSKIP("needs mtools");
    QVERIFY(work_.isValid());
    // Points the runtime directory into the test's own temporary folder, so runtime files of the
    // program stay inside it.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(work_.path()));
    const QString image = work_.filePath("plain.img");
    // A 4096-block FAT image labelled TASTEN; mkfs.fat counts blocks of 1 KiB, so this is 4 MiB.
    QVERIFY(testing::Run("mkfs.fat", {"-C", "-n", "TASTEN", image, "4096"}));
    // Writes a source file under src/, creating its folders first, and returns its path for mcopy;
    // the open is not checked here.
    auto file = [&](const QString& name, const QByteArray& content) {
      const QString path = work_.filePath("src/" + name);
      QDir().mkpath(QFileInfo(path).path());
      QFile f(path);
      f.open(QIODevice::WriteOnly);
      f.write(content);
      return path;
    };
    // The image gets a folder Ordner, three root files, and a second notiz.txt inside Ordner,
    // which is why the search below finds two hits.
    QVERIFY(testing::Run("mmd", {"-i", image, "::Ordner"}));
    QVERIFY(testing::Run("mcopy", {"-i", image, file("notiz.txt", "oben\n"), "::notiz.txt"}));
    QVERIFY(testing::Run("mcopy", {"-i", image, file("bild.png", "png\n"), "::bild.png"}));
    QVERIFY(testing::Run("mcopy", {"-i", image, file("jahr.txt", QByteArray(3000, 'j')),
                                   "::Jahresbericht 2026.txt"}));
    QVERIFY(
        testing::Run("mcopy", {"-i", image, file("unten.txt", "unten\n"), "::Ordner/notiz.txt"}));
    // Wrapped once into a template; each test opens its own copy of it, so changes in one test do
    // not reach another.
    template_ = work_.filePath("Vorlage.twly");
    QVERIFY(testing::WrapImage(image, template_));
    // A file kept outside any container, used as what another program put on the clipboard.
    outside_ = file("draussen.txt", "von draussen\n");
    // Not the first start: no help window and no question take the focus.
    const QString config = work_.filePath("config/Tarnwillow Vesp Zuvo/VespZuvo.xml");
    QVERIFY(QDir().mkpath(QFileInfo(config).path()));
    QFile settings(config);
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write(R"(<VespZuvo FirstStart="false"/>)");
  }

  // Runs after every test, so one test's copy cannot satisfy the next test's clipboard checks.
  void cleanup() { QGuiApplication::clipboard()->clear(); }

  // Delete asks "Auswahl löschen"'s question, in the list and in the tree; No keeps all.
  void deleteKeyRunsTheDeleteCommand() {
    std::unique_ptr<TfmVBMain> w = OpenWindow("entf");
    QVERIFY(w);
    Focus(*w, w->rightList);
    // Focus fails inside a helper, where QVERIFY only leaves the helper, so the test has to check
    // for the failure and stop itself.
    if (QTest::currentTestFailed()) return;
    SelectOnly(*w, "notiz.txt");
    // The scripted answers are used in order; the first Delete is answered No, and the entry must
    // still be there afterwards.
    prompter_.messageAnswers = {MessageAnswer::No};
    QTest::keyClick(w->rightList, Qt::Key_Delete);
    QCOMPARE(prompter_.MessageTexts(), QStringList{DeleteQuestionText()});
    QVERIFY(Names(*w).contains("notiz.txt"));
    prompter_.messages.clear();
    prompter_.messageAnswers = {MessageAnswer::Yes};
    QTest::keyClick(w->rightList, Qt::Key_Delete);
    QCOMPARE(prompter_.MessageTexts(), QStringList{DeleteQuestionText()});
    // The delete may finish after the key event has returned, so the check waits up to ten seconds
    // for the entry to go.
    QTRY_VERIFY_WITH_TIMEOUT(!Names(*w).contains("notiz.txt"), 10000);
    QVERIFY(Names(*w).contains("bild.png"));

    // The tree: the selected folder goes, with its question.
    QTreeWidgetItem* folder = TreeRow(*w, "Ordner");
    QVERIFY(folder);
    w->tvDirectory->setCurrentItem(folder);
    // Choosing the tree item moves the session into the folder; waiting for currentPath makes sure
    // Delete acts on Ordner.
    QTRY_COMPARE(w->Session()->State().currentPath, QString("Ordner"));
    Focus(*w, w->tvDirectory);
    if (QTest::currentTestFailed()) return;
    prompter_.messages.clear();
    prompter_.messageAnswers = {MessageAnswer::Yes};
    QTest::keyClick(w->tvDirectory, Qt::Key_Delete);
    QCOMPARE(prompter_.MessageTexts(), QStringList{DeleteQuestionText()});
    QTRY_VERIFY_WITH_TIMEOUT(!TreeRow(*w, "Ordner"), 10000);
    QVERIFY(!Names(*w).contains("Ordner"));
    // Each test unmounts its container before the window is destroyed.
    w->Action("acUnmount")->trigger();
  }

  // Ctrl+C offers the files "Zur Zwischenablage" offers, not the shown short name; Ctrl+V
  // imports what the clipboard holds, as "Aus Zwischenablage" does.
  void copyAndPasteKeys() {
    std::unique_ptr<TfmVBMain> w = OpenWindow("kopie");
    QVERIFY(w);
    Focus(*w, w->rightList);
    if (QTest::currentTestFailed()) return;
    SelectOnly(*w, "Jahresbericht 2026.txt");
    QTest::keyClick(w->rightList, Qt::Key_C, Qt::ControlModifier);
    const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
    QVERIFY(copied);
    // The clipboard text must not carry the 8.3 short name that FAT stores beside the long one.
    QVERIFY2(!copied->text().contains("JAHRES~1"), qPrintable(copied->text()));
    // The copy has to be one real local file with the long name and all 3000 bytes of the entry's
    // content.
    const QStringList files = LocalFilesOf(copied);
    QCOMPARE(files.size(), 1);
    QCOMPARE(QFileInfo(files[0]).fileName(), QString("Jahresbericht 2026.txt"));
    QCOMPARE(QFileInfo(files[0]).size(), qint64(3000));

    // QClipboard takes ownership of the mime data passed to setMimeData, so it is not deleted
    // here.
    auto* outside = new QMimeData;
    outside->setUrls({QUrl::fromLocalFile(outside_)});
    QGuiApplication::clipboard()->setMimeData(outside);
    QTest::keyClick(w->rightList, Qt::Key_V, Qt::ControlModifier);
    // The import can run in the background; the wait ends only once the session is no longer busy
    // and the new name is listed, at most after 60 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!w->Session()->State().busy && Names(*w).contains("draussen.txt"),
                             60000);
    // The tree takes the same key.
    QGuiApplication::clipboard()->clear();
    SelectOnly(*w, "bild.png");
    Focus(*w, w->tvDirectory);
    if (QTest::currentTestFailed()) return;
    QTest::keyClick(w->tvDirectory, Qt::Key_C, Qt::ControlModifier);
    // Ctrl+C in the tree must not copy the volume label text onto the clipboard.
    QVERIFY(!QGuiApplication::clipboard()->text().contains(w->Session()->GetVolumeLabelText()));
    w->Action("acUnmount")->trigger();
  }

  // F2 onto the name of another entry: a German message, and both entries stay.
  void renameOntoATakenName() {
    std::unique_ptr<TfmVBMain> w = OpenWindow("umbenennen");
    QVERIFY(w);
    Focus(*w, w->rightList);
    if (QTest::currentTestFailed()) return;
    SelectOnly(*w, "bild.png");
    QTest::keyClick(w->rightList, Qt::Key_F2);
    // F2 opens an inline editor that takes the focus; the wait lasts until the focused widget is a
    // line edit.
    QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QLineEdit*>(QApplication::focusWidget()), 10000);
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    // Selecting all first lets the typed text replace the whole old name.
    editor->selectAll();
    QTest::keyClicks(editor, "notiz.txt");
    QTest::keyClick(editor, Qt::Key_Return);
    // The refused rename reports that the target name is taken, naming notiz.txt, and both entries
    // stay listed.
    QTRY_COMPARE(prompter_.MessageTexts(), QStringList{NameTakenText("notiz.txt")});
    QTRY_VERIFY(Names(*w).contains("bild.png") && Names(*w).contains("notiz.txt"));
    QCOMPARE(prompter_.messages.front().kind, MessageKind::Error);

    // A folder of the tree onto the name of a file beside it.
    QTreeWidgetItem* folder = TreeRow(*w, "Ordner");
    QVERIFY(folder);
    w->tvDirectory->setCurrentItem(folder);
    QTRY_COMPARE(w->Session()->State().currentPath, QString("Ordner"));
    Focus(*w, w->tvDirectory);
    if (QTest::currentTestFailed()) return;
    prompter_.messages.clear();
    QTest::keyClick(w->tvDirectory, Qt::Key_F2);
    QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QLineEdit*>(QApplication::focusWidget()), 10000);
    editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    editor->selectAll();
    QTest::keyClicks(editor, "bild.png");
    QTest::keyClick(editor, Qt::Key_Return);
    QTRY_COMPARE(prompter_.MessageTexts(), QStringList{NameTakenText("bild.png")});
    // The folder keeps its name after the refused rename onto bild.png.
    QTRY_VERIFY(TreeRow(*w, "Ordner"));
    w->Action("acUnmount")->trigger();
  }

  // At the window's default size a search shows its folder column, and "Geändert" is no
  // wider than its dates need, also after a start that stored the widths of the last close.
  void searchColumnsAtTheDefaultSize() {
    {
      // A first start that is closed stores its window bounds and column widths, so the second
      // start below reads stored values.
      std::unique_ptr<TfmVBMain> first = OpenWindow("suche-vorher");
      QVERIFY(first);
      first->Action("acUnmount")->trigger();
      first->close();
      QTRY_VERIFY_WITH_TIMEOUT(!first->isVisible(), 30000);
    }
    std::unique_ptr<TfmVBMain> w = OpenWindow("suche");
    QVERIFY(w);
    // The settings file holds no bounds, so this is the window's default size.
    QCOMPARE(w->size(), QSize(1000, 700));
    // The scripted input answers the search's question with the name to look for.
    prompter_.inputs = {QString("notiz.txt")};
    w->Action("acSearch")->setEnabled(true);
    w->Action("acSearch")->trigger();
    // A search adds a fifth column, whose header must read Verzeichnis.
    QTRY_COMPARE(w->rightList->columnCount(), 5);
    QCOMPARE(w->rightList->headerItem()->text(4), QString("Verzeichnis"));
    QStringList folders;
    for (int i = 0; i < w->rightList->topLevelItemCount(); ++i)
      folders << w->rightList->topLevelItem(i)->text(4);
    folders.sort();
    // The root hit has an empty folder text and the nested one shows Ordner; sorting makes the
    // order of the rows irrelevant.
    QCOMPARE(folders, (QStringList{"", "Ordner"}));
    QHeaderView* header = w->rightList->header();
    const int viewport = w->rightList->viewport()->width();
    const QFontMetrics fm(w->rightList->font());
    // The folder column must start early enough that Ordner plus a 16-pixel margin fits, e.g. a
    // section at 780 with a 50-pixel text needs a viewport of at least 846.
    QVERIFY2(header->sectionViewportPosition(4) + fm.horizontalAdvance("Ordner") + 16 <= viewport,
             qPrintable(QString("folder column at %1 of %2")
                            .arg(header->sectionViewportPosition(4))
                            .arg(viewport)));
    const int dateWidth = w->rightList->columnWidth(3);
    // The date column is at most 200 pixels wide but never narrower than the first row's date
    // text.
    QVERIFY2(dateWidth <= 200, qPrintable(QString::number(dateWidth)));
    const QString date = w->rightList->topLevelItem(0)->text(3);
    QVERIFY(dateWidth >= fm.horizontalAdvance(date));
    w->Action("acUnmount")->trigger();
  }

  // The free space of a 32 MB container, with all three units, is shown whole.
  void freeSpaceIsNotCut() {
    const QString image = work_.filePath("frei.img");
    // One sector per cluster, FAT16, 32768 blocks of 1 KiB, so the container is 32 MiB.
    QVERIFY(testing::Run("mkfs.fat", {"-C", "-s", "1", "-F", "16", "-n", "FREI", image, "32768"}));
    const QString container = work_.filePath("Frei.twly");
    QVERIFY(testing::WrapImage(image, container));
    std::unique_ptr<TfmVBMain> w = MakeWindow();
    QVERIFY(w);
    prompter_.files = {container};
    prompter_.passwords = {QString::fromLatin1(testing::kTestPassword)};
    w->Action("acOpenLocal")->trigger();
    QVERIFY(w->Session()->State().volumeOpen);
    // The second status panel is the one that shows the free space.
    QLabel* panel = w->statusPanels[1];
    // The text must end with KB and B parts, the longest form that has all three units in it.
    QVERIFY2(w->Session()->Status().freeSpace.endsWith(" KB 512 B"),
             qPrintable(w->Session()->Status().freeSpace));
    QTRY_VERIFY_WITH_TIMEOUT(panel->text() == w->Session()->Status().freeSpace, 10000);
    // A panel narrower than its size hint would cut the text off.
    QTRY_VERIFY2_WITH_TIMEOUT(
        panel->width() >= panel->sizeHint().width(),
        qPrintable(QString("%1 of %2 pixels").arg(panel->width()).arg(panel->sizeHint().width())),
        10000);
    w->Action("acUnmount")->trigger();
  }

  // A container cut to half its size opens read-only, says it is damaged by its name, and
  // nothing is written into it.
  void shortContainerOpensReadOnly() {
    const QString container = work_.filePath("Kaputt.twly");
    QVERIFY(QFile::copy(template_, container));
    // Halves the size by integer division, which cuts off the container's second half.
    QVERIFY(QFile::resize(container, QFileInfo(container).size() / 2));
    // The hash is taken before opening, to prove afterwards that nothing was written.
    const QByteArray before = Sha(container);
    std::unique_ptr<TfmVBMain> w = MakeWindow();
    QVERIFY(w);
    prompter_.files = {container};
    prompter_.passwords = {QString::fromLatin1(testing::kTestPassword)};
    w->Action("acOpenLocal")->trigger();
    // A damaged container still opens; on failure the prompter's messages are shown.
    QVERIFY2(w->Session()->State().volumeOpen, qPrintable(prompter_.MessageTexts().join('|')));
    QVERIFY(w->Session()->State().readOnly);
    QVERIFY2(prompter_.MessageTexts() == QStringList{DamagedContainerText("Kaputt.twly")},
             qPrintable(prompter_.MessageTexts().join('|')));
    QCOMPARE(prompter_.messages.front().kind, MessageKind::Warning);
    // Guards the expected text itself, so the log check below searches for a word the message
    // really contains.
    QVERIFY(DamagedContainerText("Kaputt.twly").contains("beschädigt"));
    QTRY_VERIFY(w->Logbuch->toPlainText().contains("beschädigt"));
    QVERIFY(w->Session()->Status().labelHtml.contains("schreibgeschützt"));
    // Both lines of the status show whole in the title area.
    QTRY_VERIFY(w->lblStatus->isVisible() && w->lblStatus->text().contains("schreibgeschützt"));
    QTRY_VERIFY2(
        w->lblStatus->height() >= w->lblStatus->sizeHint().height(),
        qPrintable(
            QString("%1 < %2").arg(w->lblStatus->height()).arg(w->lblStatus->sizeHint().height())));
    // The status label's rectangle, mapped to window coordinates, must lie wholly inside the
    // window.
    const QRect shown(w->lblStatus->mapTo(w.get(), QPoint(0, 0)), w->lblStatus->size());
    QVERIFY(w->rect().contains(shown));
    // Refreshes the actions' enabled states before they are checked.
    w->alMainUpdate();
    QVERIFY(!w->Action("acImportMulti")->isEnabled());
    QVERIFY(!w->Action("acCreateDirectory")->isEnabled());
    // What the container holds in its first half is still there to read.
    QVERIFY(Names(*w).contains("notiz.txt"));
    w->Action("acUnmount")->trigger();
    // After unmounting, the wait lasts until wipeDone is set, and the window is destroyed only
    // after that, so the hash below compares the final file.
    QTRY_VERIFY_WITH_TIMEOUT(w->Session()->State().wipeDone, 30000);
    w.reset();
    // Byte-for-byte the same file as before opening.
    QCOMPARE(Sha(container), before);
  }

 private:
  std::unique_ptr<TfmVBMain> MakeWindow() {
    // Each window gets a fresh prompter, so no answers or messages are left over from an earlier
    // window.
    prompter_ = ScriptedPrompter();
    StartupOptions options;
    options.programFile = Bin() + "TWLZuvo";
    options.appDataDir = work_.filePath("config");
    QDir().mkpath(options.appDataDir);
    auto w = std::make_unique<TfmVBMain>(prompter_, options);
    // Returns null if startup fails or the window is never exposed.
    if (w->StartupFailed()) return nullptr;
    w->show();
    if (!QTest::qWaitForWindowExposed(w.get())) return nullptr;
    return w;
  }

  // A window on a fresh copy of the container.
  std::unique_ptr<TfmVBMain> OpenWindow(const QString& name) {
    const QString container = work_.filePath(name + ".twly");
    // QFile::copy does not overwrite an existing file, so a copy left from an earlier run is
    // removed first.
    QFile::remove(container);
    if (!QFile::copy(template_, container)) return nullptr;
    std::unique_ptr<TfmVBMain> w = MakeWindow();
    if (!w) return nullptr;
    prompter_.files = {container};
    prompter_.passwords = {QString::fromLatin1(testing::kTestPassword)};
    w->Action("acOpenLocal")->trigger();
    // A failed open logs the prompter's messages and returns null, so the calling test's QVERIFY
    // fails.
    if (!w->Session()->State().volumeOpen) {
      qWarning() << prompter_.MessageTexts();
      return nullptr;
    }
    // Opening messages are cleared, so tests see only the messages their own steps cause.
    prompter_.messages.clear();
    return w;
  }

  // Holds the images, containers, settings and runtime files for the whole run; QTemporaryDir
  // removes it when destroyed.
  QTemporaryDir work_;
  QString template_;
  QString outside_;
  ScriptedPrompter prompter_;
};

// QTEST_MAIN creates the QApplication the windows need and runs every private slot as a test.
QTEST_MAIN(WindowInputTest)
#include "window_input_test.moc"
