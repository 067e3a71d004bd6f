// The folder tree and file list over a real container: a builder container made from an
// mkfs.fat image filled by mtools, opened through the real engine.
#include "browser/testing/WrappedContainer.h"

#include "browser/model/base/VolumePath.h"
#include "browser/model/session/FolderView.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <random>

using namespace vesp::browser;
using vesp::browser::testing::ScriptedPrompter;
using vesp::browser::testing::Bin;
using vesp::browser::testing::Run;
using vesp::browser::testing::RunTool;
using vesp::browser::testing::ToolRun;

namespace {

// The test's own order of the list, written as ranks: parent entry, folders, files; then
// the mode's key; ties keep the order of the folder listing.
struct Line {
  QString name;
  bool folder;
  uint32_t size;
  QDateTime date;
};
// Decides whether a goes before b in sort mode 0 to 7, for use with std::stable_sort. The parent
// entry ranks first, folders next, files last. Folders are ordered only by name or date, so the
// size and extension modes leave them in case-folded name order.
bool Before(const Line& a, const Line& b, int mode) {
  auto rank = [](const Line& l) { return l.name == ".." ? 0 : (l.folder ? 1 : 2); };
  if (rank(a) != rank(b)) return rank(a) < rank(b);
  // Two parent entries are never ordered against each other, so the stable sort keeps them in
  // listing order.
  if (rank(a) == 0) return false;
  auto ext = [](const Line& l) {
    // Only the last dot splits off the extension. "archive.tar.gz" gives "gz". ".profile" has its
    // dot at 0 and gets no extension, and "c" has no dot, so its index is -1 and it gets none
    // either.
    const int dot = int(l.name.lastIndexOf('.'));
    return dot <= 0 ? QString() : l.name.mid(dot + 1).toLower();
  };
  auto lower = [](const QString& s) { return s.toCaseFolded(); };
  if (a.folder) {
    // Descending folder names are compared as they stand, while ascending folder names and
    // descending file names are case-folded first.
    if (mode == 1) return a.name > b.name;
    if (mode == 6) return a.date < b.date;
    if (mode == 7) return a.date > b.date;
    return lower(a.name) < lower(b.name);
  }
  switch (mode) {
    case 1:
      return lower(a.name) > lower(b.name);
    case 2:
      return a.size < b.size;
    case 3:
      return a.size > b.size;
    case 4:
      return ext(a) < ext(b);
    case 5:
      return ext(a) > ext(b);
    case 6:
      return a.date < b.date;
    case 7:
      return a.date > b.date;
    default:
      return lower(a.name) < lower(b.name);
  }
}

// Collects the item names in list order, so a whole list can be compared or printed at once.
QStringList Names(const std::vector<TFatItem>& items) {
  QStringList names;
  for (const auto& i : items) names << i.name;
  return names;
}

// This is the number of generated files copied into viele. Together with ".." and the three
// subfolders, that folder lists kManyFiles + 4 entries.
constexpr int kManyFiles = 300;

}  // namespace

class FolderViewTest : public QObject {
  Q_OBJECT
 private slots:
  // Builds the disk image and container once and opens them in one session. Every later slot
  // shares this session, and Qt runs the slots in the order they are declared, so each test starts
  // from the state the one before it left.
  void initTestCase() {
    // If the engine library is missing, QSKIP in initTestCase skips every test in the class.
    for (const QString& need : {Bin() + "TWLRawEngine.so"}) {
      if (!QFileInfo::exists(need)) QSKIP(qPrintable("needs " + need));
    }
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "mdir"}) {
      if (QStandardPaths::findExecutable(tool).isEmpty())
        QSKIP(qPrintable(QString("needs ") + tool));
    }
    QVERIFY(work_.isValid());
    image_ = work_.filePath("plain.img");
    container_ = work_.filePath("Liste.twly");
    // -C creates the image file, with a FAT16 file system labelled LISTE. That label becomes the
    // root node's text.
    QVERIFY(Run("mkfs.fat", {"-C", "-F", "16", "-n", "LISTE", image_, "16384"}));
    // Writes a file of size bytes of 'x' under src in the temporary directory, creating parent
    // folders as needed, and returns its path for mcopy.
    auto file = [&](const QString& name, int size) {
      const QString path = work_.filePath("src/" + name);
      QDir().mkpath(QFileInfo(path).path());
      QFile f(path);
      if (!f.open(QIODevice::WriteOnly)) return QString();
      f.write(QByteArray(size, 'x'));
      return path;
    };
    // The folders mix upper and lower case, a dot in a name, and nesting, so that the tree order
    // and "rel.2" can be checked.
    for (const char* folder : {"docs", "docs/sub", "rel.2", "Ordner", "viele", "viele/Zweig",
                               "viele/ast", "viele/Ast2"}) {
      QVERIFY(Run("mmd", {"-i", image_, QString("::") + folder}));
    }
    // The sizes sit around whole kilobytes (0, 1, 1024, 1025, 5000) so that the rounding in the
    // size column is covered.
    const QList<QPair<QString, int>> rootFiles = {
        {"b.txt", 1025},       {"A.doc", 1024},   {"c", 0},
        {"archive.tar.gz", 1}, {".profile", 7},   {QString::fromUtf8("Größe.txt"), 5000},
        {"a.gz.gz", 3},        {"KURZ.TXT", 2048}};
    QStringList sources;
    for (const auto& [name, size] : rootFiles) sources << file(name, size);
    QVERIFY(Run("mcopy", QStringList{"-i", image_} + sources + QStringList{"::"}));
    QVERIFY(Run("mcopy", {"-i", image_, file("d/a.txt", 10), file("d/readme.md", 20), "::docs"}));
    QVERIFY(Run("mcopy", {"-i", image_, file("s/deep.txt", 30), file("s/x.dat", 40),
                          file("s/Über.TXT", 50), "::docs/sub"}));
    // The fixed seed makes the random file sizes repeat on every run.
    std::mt19937 random(7);
    sources.clear();
    const QStringList extensions = {"txt", "DOC", "bin", "", "tar.gz", "Txt"};
    for (int i = 0; i < kManyFiles; ++i) {
      // Every third file gets a short name such as "F0" and the rest get long names with umlauts.
      // The extension cycles through six choices, so i = 3 gives "F3" with no extension and i = 4
      // gives "Längerer Name 4 ä.tar.gz".
      QString name =
          i % 3 == 0 ? QString("F%1").arg(i) : QString::fromUtf8("Längerer Name %1 ä").arg(i);
      const QString ext = extensions[i % extensions.size()];
      if (!ext.isEmpty()) name += "." + ext;
      sources << file("v/" + name, int(random() % 5000));
    }
    QVERIFY(Run("mcopy", QStringList{"-i", image_} + sources + QStringList{"::viele"}));
    // The image is wrapped into the container with the password "liste", the same password the
    // prompter hands back when the container is opened.
    QVERIFY(testing::WrapImage(image_, container_, {.password = "liste"}));

    engine_ = std::make_unique<TTWLFlatEngine>((Bin() + "TWLRawEngine.so").toStdString());
    QVERIFY(engine_->IsLoaded());
    session_ = std::make_unique<TBrowserSession>(*engine_, prompter_, log_);
    // The scripted prompter answers the open dialog with the container and the password prompt
    // with "liste", in that order.
    prompter_.files = {container_};
    prompter_.passwords = {QString("liste")};
    session_->acOpenLocalExecute();
    QVERIFY(session_->State().volumeOpen);
    view_ = &session_->View();
  }

  // Clears the borrowed view pointer and unmounts the volume before the session that owns both is
  // destroyed.
  void cleanupTestCase() {
    view_ = nullptr;
    if (session_) session_->acUnmountExecute();
    session_.reset();
  }

  void openingShowsRootAndSearchNodeWithTheRootSelected() {
    TFolderView& v = *view_;
    QVERIFY(v.FRootNode() && v.FSearchNode());
    QCOMPARE(v.FRootNode()->text, QString("LISTE"));
    QCOMPARE(v.FSearchNode()->text, QString("Suche"));
    QCOMPARE(v.Selected(), v.FRootNode());
    // The root's children come out in case-folded name order, so "Ordner" falls between "docs" and
    // "rel.2".
    QCOMPARE(v.FRootNode()->ChildTexts(), (QStringList{"docs", "Ordner", "rel.2", "viele"}));
    QVERIFY(!Names(v.items).contains(".."));
    // The root list has no parent entry, and the folder column is shown only for search results.
    QVERIFY(!v.pathColumnShown);
  }

  void linesShowCaptionSizeAndType_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("size");
    QTest::addColumn<QString>("type");
    // A folder keeps its dot in the caption and shows no size.
    QTest::newRow("folder with a dot") << "rel.2"
                                       << "rel.2"
                                       << ""
                                       << "Verzeichnis";
    // Only the last extension is split off, and the type column shows it as written.
    QTest::newRow("two extensions") << "archive.tar.gz"
                                    << "archive.tar"
                                    << "1 KB"
                                    << "gz";
    QTest::newRow("dot file") << ".profile"
                              << ".profile"
                              << "1 KB"
                              << "Datei";
    QTest::newRow("same extension twice") << "a.gz.gz"
                                          << "a.gz"
                                          << "1 KB"
                                          << "gz";
    // Sizes are rounded up to whole kilobytes: 0 bytes shows "0 KB", 1024 shows "1 KB", and 1025
    // already shows "2 KB".
    QTest::newRow("no extension, empty") << "c"
                                         << "c"
                                         << "0 KB"
                                         << "Datei";
    QTest::newRow("1024 bytes") << "A.doc"
                                << "A"
                                << "1 KB"
                                << "doc";
    QTest::newRow("1025 bytes") << "b.txt"
                                << "b"
                                << "2 KB"
                                << "txt";
    QTest::newRow("umlauts") << QString::fromUtf8("Größe.txt") << QString::fromUtf8("Größe")
                             << "5 KB"
                             << "txt";
    QTest::newRow("short name") << "KURZ.TXT"
                                << "KURZ"
                                << "2 KB"
                                << "TXT";
  }
  void linesShowCaptionSizeAndType() {
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QString, size);
    QFETCH(QString, type);
    // The root is selected again for every data row, which refills the list.
    view_->SelectNode(view_->FRootNode());
    const auto& items = view_->items;
    auto it =
        std::find_if(items.begin(), items.end(), [&](const TFatItem& i) { return i.name == name; });
    QVERIFY2(it != items.end(), qPrintable(Names(items).join('|')));
    QCOMPARE(it->caption, caption);
    QCOMPARE(it->sizeText, size);
    QCOMPARE(it->typeText, type);
    QVERIFY(!it->dateText.isEmpty());
  }

  // Each of the eight modes is tried on the root, on the large folder and on a folder with
  // subfolders.
  void everySortModeMatchesTheTestsOwnSort_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<int>("mode");
    for (const char* f : {"", "viele", "docs"}) {
      for (int mode = 0; mode < 8; ++mode) {
        QTest::newRow(qPrintable(QString("%1 mode %2").arg(*f ? f : "root").arg(mode)))
            << QString(f) << mode;
      }
    }
  }
  void everySortModeMatchesTheTestsOwnSort() {
    QFETCH(QString, folder);
    QFETCH(int, mode);
    TFolderView& v = *view_;
    // The mode has to be set before FillFileList, because the list is sorted while it is filled.
    v.FSortMode = mode;
    v.SetBrowseLocation(folder, "*", false, false);
    v.FillFileList();
    // The folder as the engine lists it, sorted by the test.
    std::vector<Line> lines;
    const QByteArray path = folder.toUtf8();
    TWLFindData* find = engine_->TWLFindFirstA(session_->State().volume, path.constData());
    // The counter caps the loop at 100000 entries, in case the find never reports an end.
    for (int n = 0; find->status == TWL_FIND_ENTRY && n < 100000; ++n) {
      const QString name = FindDisplayName(*find);
      // "." is dropped but ".." is kept, because the view lists ".." in subfolders.
      if (name != ".") {
        // Attribute bit 0x10 sets the folder flag, and the size and creation date feed the size
        // and date modes.
        lines.push_back({name, (find->attributes & 0x10) != 0, find->fileSize,
                         EngineDateToDateTime(find->created)});
      }
      engine_->TWLFindNext(find);
    }
    engine_->TWLFindClose(find);
    // stable_sort keeps the listing order for entries that compare equal, which is the tie rule
    // the view must match.
    std::stable_sort(lines.begin(), lines.end(),
                     [mode](const Line& a, const Line& b) { return Before(a, b, mode); });
    QStringList expected;
    for (const Line& l : lines) expected << l.name;
    QCOMPARE(Names(v.items), expected);
    // Each list item has exactly one image index.
    QCOMPARE(v.imageIndexes.size(), v.items.size());
    if (!folder.isEmpty()) QCOMPARE(v.items.front().name, QString(".."));
    if (folder == "viele") QCOMPARE(int(v.items.size()), kManyFiles + 4);
    // Mode 0 is restored so that later tests see name order.
    v.FSortMode = 0;
  }

  void doubleClicksWalkDownAndUp() {
    TFolderView& v = *view_;
    v.SelectNode(v.FRootNode());
    // Returns the position of name in the current list, or the list size if it is not there.
    auto index = [&](const QString& name) {
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (v.items[i].name == name) return i;
      }
      return v.items.size();
    };
    v.rightListDblClick(index("docs"));
    QCOMPARE(session_->State().currentPath, QString("docs"));
    QVERIFY(v.Selected() && v.Selected()->text == "docs");
    QCOMPARE(Names(v.items), (QStringList{"..", "sub", "a.txt", "readme.md"}));
    QCOMPARE(v.Selected()->ChildTexts(), QStringList{"sub"});
    v.rightListDblClick(index("sub"));
    // The session path joins folder levels with backslashes, with no leading separator, and the
    // root is the empty string.
    QCOMPARE(session_->State().currentPath, QString("docs\\sub"));
    QCOMPARE(v.NodePath(v.Selected()), QString("docs\\sub"));
    v.rightListDblClick(index(".."));
    QCOMPARE(session_->State().currentPath, QString("docs"));
    v.rightListDblClick(index(".."));
    QCOMPARE(session_->State().currentPath, QString());
    QCOMPARE(v.Selected(), v.FRootNode());
  }

  void columnClicksSwitchModes() {
    TFolderView& v = *view_;
    v.FSortMode = 0;
    // By the expected modes, column 3 toggles between 6 and 7, column 0 between 0 and 1, and
    // column 2 between 4 and 5. Column 1 sets 2, and column 4 leaves the mode as it was.
    v.rightListColumnClick(3);
    QCOMPARE(v.FSortMode, 6);
    v.rightListColumnClick(3);
    QCOMPARE(v.FSortMode, 7);
    v.rightListColumnClick(0);
    QCOMPARE(v.FSortMode, 0);
    v.rightListColumnClick(0);
    QCOMPARE(v.FSortMode, 1);
    v.rightListColumnClick(4);
    QCOMPARE(v.FSortMode, 1);
    v.rightListColumnClick(1);
    QCOMPARE(v.FSortMode, 2);
    v.rightListColumnClick(2);
    QCOMPARE(v.FSortMode, 4);
    v.rightListColumnClick(2);
    QCOMPARE(v.FSortMode, 5);
    v.FSortMode = 0;
  }

  // The search node before any search asks for a mask; Cancel keeps the node selected.
  void searchNodeAsksForAMaskFirst() {
    TFolderView& v = *view_;
    QVERIFY(!v.FSearchDone);
    v.SelectNode(v.FRootNode());
    // An empty optional answers the mask prompt as Cancel, so SelectNode returns false and the
    // selection stays on the root.
    prompter_.inputs = {std::nullopt};
    QVERIFY(!v.SelectNode(v.FSearchNode()));
    QCOMPARE(v.Selected(), v.FRootNode());
    QVERIFY(!v.pathColumnShown);
  }

  void searchListsMatchesOfAllSubfoldersWithTheirFolder() {
    TFolderView& v = *view_;
    v.SetBrowseLocation("docs", "*", false, false);
    v.FillFileList();
    prompter_.inputs = {QString("*.txt")};
    // The search starts from docs and goes through all its subfolders. Each item carries the
    // folder it was found in.
    v.acSearchExecute();
    QVERIFY(v.pathColumnShown);
    QCOMPARE(v.Selected(), v.FSearchNode());
    QStringList found;
    for (const TFatItem& i : v.items) found << JoinPath(i.folder, i.name);
    found.sort();
    // What mtools sees below docs, filtered by the test.
    const ToolRun listing = RunTool("mdir", {"-i", image_, "-/", "-b", "::docs"});
    QCOMPARE(listing.exitCode, 0);
    QStringList expected;
    for (QString line : QString::fromUtf8(listing.output).split('\n', Qt::SkipEmptyParts)) {
      line = line.trimmed();
      if (!line.startsWith("::/docs/") || line.endsWith('/')) continue;
      if (!line.endsWith(".txt", Qt::CaseInsensitive)) continue;
      expected << line.mid(3).replace('/', '\\');
    }
    expected.sort();
    QCOMPARE(found, expected);
    // The files a.txt, deep.txt and Über.TXT match, so at least three results are required.
    QVERIFY(found.size() >= 3);

    // Leaving the search keeps the folder column's width for the next one.
    v.pathColumnWidthShown = 321;
    QVERIFY(v.SelectNode(v.FindTreeNode("docs")));
    QVERIFY(!v.pathColumnShown);
    QCOMPARE(v.FPathWidth, 321);
    // The search node repeats the last search.
    QVERIFY(v.SelectNode(v.FSearchNode()));
    QCOMPARE(int(v.items.size()), int(expected.size()));
    // ".." of a filtered view shows its folder plainly.
    v.GoUp();
    QCOMPARE(session_->State().currentPath, QString("docs"));
    QVERIFY(!session_->State().searchMode);
  }

  // A folder found by a search opens in plain view even when its node did not exist yet.
  void doubleClickOnAFoundFolderRebuildsTheTree() {
    TFolderView& v = *view_;
    v.SetBrowseLocation("", "*", false, false);
    v.FillFileList();
    // Emptying the root's children means the viele node no longer exists when the found folder is
    // opened.
    v.FRootNode()->children.clear();
    prompter_.inputs = {QString("Zw*")};
    v.acSearchExecute();
    size_t at = v.items.size();
    for (size_t i = 0; i < v.items.size(); ++i) {
      if (v.items[i].name == "Zweig") at = i;
    }
    QVERIFY(at < v.items.size());
    v.rightListDblClick(at);
    QCOMPARE(session_->State().currentPath, QString("viele\\Zweig"));
    QVERIFY(v.Selected());
    QCOMPARE(v.NodePath(v.Selected()), QString("viele\\Zweig"));
    // Opening viele\Zweig rebuilds the nodes along its path. The children come back in case-folded
    // name order.
    QCOMPARE(v.FindTreeNode("viele")->ChildTexts(), (QStringList{"ast", "Ast2", "Zweig"}));
  }

  void missingFolderGivesAnEmptyListAndNoSelection() {
    TFolderView& v = *view_;
    v.SetBrowseLocation("gibt es nicht", "*", false, false);
    v.FillFileList();
    // A folder the engine cannot list leaves the list empty and adds no tree node.
    QVERIFY(v.items.empty());
    QCOMPARE(v.FindTreeNode("gibt es nicht"), nullptr);
  }

  void renameTreeNode() {
    TFolderView& v = *view_;
    v.SetBrowseLocation("", "*", false, false);
    v.FillFileList();
    // The rename works on the node passed in and its children. Only the tree changes; nothing on
    // the volume is renamed.
    TFolderView::RenameTreeNode("Ordner", "Neu", v.FRootNode());
    QVERIFY(v.FindTreeNode("Neu"));
    QCOMPARE(TFolderView::FindChildNode("Ordner", v.FRootNode()), nullptr);
  }

  void closingEmptiesTreeAndList() {
    // This slot runs last because it tears down the tree and list that all the other slots use.
    view_->ResetFolderTree(true);
    QCOMPARE(view_->FRootNode(), nullptr);
    QVERIFY(view_->items.empty());
  }

 private:
  QTemporaryDir work_;
  QString image_, container_;
  ScriptedPrompter prompter_;
  LogBook log_;
  std::unique_ptr<TTWLFlatEngine> engine_;
  std::unique_ptr<TBrowserSession> session_;
  // This pointer borrows the view owned by session_. cleanupTestCase clears it before the session
  // is reset.
  TFolderView* view_ = nullptr;  // the session's
};

QTEST_GUILESS_MAIN(FolderViewTest)
#include "folder_view_test.moc"
