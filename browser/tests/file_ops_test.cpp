// The file operations against real containers: a builder container over an mtools image
// is changed through the real engine, then decrypted again and checked with fsck.fat and
// mtools. Failures come from a sector source that refuses writes: the entry must stay.
#include "browser/testing/WrappedContainer.h"

#include "browser/model/base/VolumePath.h"
#include "browser/model/session/BrowserSession.h"
#include "browser/model/session/FolderView.h"
#include "browser/model/transfers/ExportRegistry.h"
#include "browser/model/transfers/FileOperations.h"
#include "browser/ui/dialogs/AttributesDlg.h"
#include "browser/ui/mainwindow/MainWindow.h"
#include "browser/ui/panes/FolderPane.h"
#include "raw_engine/include/IRawVespVolume.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QShortcut>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <dlfcn.h>

#include <cstring>
#include <set>

using namespace vesp::browser;
using vesp::browser::testing::ScriptedPrompter;
using vesp::browser::testing::Bin;
using vesp::browser::testing::HaveTools;
using vesp::browser::testing::Run;
using vesp::browser::testing::RunTool;
using vesp::browser::testing::ToolRun;

namespace {

// Gives an empty array when the file can't be opened.
QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A writable sector source over a plain image whose writes fail once told to.
class FailingWrites : public IRawVespVolume {
 public:
  // Reads and writes go to an in-memory copy, so the plain image on disk stays unchanged.
  explicit FailingWrites(QByteArray image) : image_(std::move(image)) {}
  uint16_t BytesPerSector() override { return 512; }
  uint32_t SectorCount() override { return uint32_t(image_.size() / 512); }
  bool IsReadOnly() override { return false; }
  bool ReadSectors(uint32_t first, uint32_t count, void* buffer) override {
    if (uint64_t(first) + count > SectorCount()) return false;
    std::memcpy(buffer, image_.constData() + qsizetype(first) * 512, size_t(count) * 512);
    return true;
  }
  bool WriteSectors(uint32_t first, uint32_t count, const void* buffer) override {
    // Once failing is set, every write is refused while reads still work. That keeps the volume
    // browsable while each change fails.
    if (failing || uint64_t(first) + count > SectorCount()) return false;
    std::memcpy(image_.data() + qsizetype(first) * 512, buffer, size_t(count) * 512);
    return true;
  }
  // One static switch is shared by every instance. A test that sets it must clear it before
  // another one relies on writes.
  static inline bool failing = false;

 private:
  QByteArray image_;
};

}  // namespace

class FileOpsTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    for (const QString& need : {Bin() + "TWLRawEngine.so"}) {
      if (!QFileInfo::exists(need)) QSKIP(qPrintable("needs " + need));
    }
    for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mmd", "mdir", "mattrib"}) {
      if (!HaveTools({tool})) QSKIP(qPrintable(QString("needs ") + tool));
    }
    QVERIFY(work_.isValid());
    image_ = work_.filePath("plain.img");
    // A small image with files of 0, 7, 1000 and 1234567 bytes. abc and abcd are there for the
    // prefix cases, and Ordner/Unter/x.txt for the rebasing cases.
    QVERIFY(Run("mkfs.fat", {"-C", "-n", "VESPTEST", image_, "4096"}));
    const QString src = work_.filePath("src");
    QDir().mkpath(src);
    auto file = [&](const QString& name, qsizetype size) {
      QFile f(src + "/" + name);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(QByteArray(size, 'x'));
    };
    file("report.txt", 1000);
    file("a.bin", 0);
    file("b.bin", 1234567);
    file("x.txt", 7);
    for (const char* dir : {"Ordner", "Ordner/Unter", "abc", "abc/sub", "abcd"}) {
      QVERIFY(Run("mmd", {"-i", image_, QString("::") + dir}));
    }
    for (const char* name : {"report.txt", "a.bin", "b.bin"}) {
      QVERIFY(Run("mcopy", {"-i", image_, src + "/" + name, "::"}));
    }
    QVERIFY(Run("mcopy", {"-i", image_, src + "/x.txt", "::Ordner/Unter/x.txt"}));
    // report.txt is made read-only in the image, so properties can check the flag read back from
    // the engine.
    QVERIFY(Run("mattrib", {"-i", image_, "+r", "::report.txt"}));
    engine_ = std::make_unique<TTWLFlatEngine>(
        QFile::encodeName(Bin() + "TWLRawEngine.so").toStdString());
    QVERIFY(engine_->IsLoaded());
  }

  void entryNameRule() {
    for (const QString& good : {QString("Neuer Ordner"), QString("a b.txt"), QString("ä\x01ü"),
                                QString("x..y"), QString("~$x")}) {
      QVERIFY2(IsValidEntryName(good), qPrintable(good));
    }
    for (const QString& bad : {QString(), QString(".hidden"), QString("a:b"), QString("a;b"),
                               QString("a\"b"), QString("a*b"), QString("a/b"), QString("a<b"),
                               QString("a>b"), QString("a?b"), QString("a\\b"), QString("a|b")}) {
      QVERIFY2(!IsValidEntryName(bad), qPrintable(bad));
    }
  }

  void textsAndPaths() {
    // Thousands are grouped with dots and the unit "Byte" is kept for every size, 0 included.
    QCOMPARE(FormatDottedByteCount(0), QString("0 Byte"));
    QCOMPARE(FormatDottedByteCount(999), QString("999 Byte"));
    QCOMPARE(FormatDottedByteCount(1000), QString("1.000 Byte"));
    QCOMPARE(FormatDottedByteCount(1234567), QString("1.234.567 Byte"));
    TWLDateTime t{2024, 3, 5, 7, 8, 9, 0};
    QCOMPARE(ShowEngineDateTime(t, true), QString("2024-03-05 07:08:09"));
    QCOMPARE(ShowEngineDateTime(t, false), QString("2024-03-05"));
    // The test is per path component and ignores case. "abcd" isn't below "abc", and the empty
    // path contains everything.
    QVERIFY(IsSameOrBelowPath("abc\\sub", "ABC"));
    QVERIFY(IsSameOrBelowPath("abc", "abc"));
    QVERIFY(!IsSameOrBelowPath("abcd", "abc"));
    QVERIFY(IsSameOrBelowPath("abc", ""));
    // Only a whole leading component is replaced, ignoring case. "Ordnerei" doesn't match "Ordner"
    // and is returned unchanged.
    QCOMPARE(RebasePath("Ordner\\Unter\\x.txt", "ordner", "Akten"), QString("Akten\\Unter\\x.txt"));
    QCOMPARE(RebasePath("Ordnerei\\x", "Ordner", "Akten"), QString("Ordnerei\\x"));
  }

  void createFolder() {
    Session s(*this);
    s.prompter.inputs = {QString("Neuer Ordner")};
    s.ops.acCreateDirectoryExecute();
    QVERIFY2(s.prompter.messages.empty(), qPrintable(s.prompter.MessageTexts().join("|")));
    QVERIFY(s.view.FRootNode()->ChildByText("Neuer Ordner"));
    QVERIFY(s.Names().contains("Neuer Ordner"));
    // The same name again fails with the engine's text; bad names never reach the engine.
    s.prompter.inputs = {QString("Neuer Ordner"), QString(".hidden"), QString("a:b"), QString()};
    for (int i = 0; i < 4; ++i) s.ops.acCreateDirectoryExecute();
    const QStringList texts = s.prompter.MessageTexts();
    QCOMPARE(texts.size(), 4);
    QVERIFY2(texts[0].startsWith("Kann Verzeichnis Neuer Ordner nicht erstellen! Fehlermeldung: "),
             qPrintable(texts[0]));
    for (int i = 1; i < 4; ++i) QCOMPARE(texts[i], QString("Ungültige Zeichen im Pfadnamen!"));
    // Cancelled: nothing.
    s.ops.acCreateDirectoryExecute();
    QCOMPARE(s.prompter.messages.size(), size_t(4));
    // A folder inside a subfolder gets its node there.
    QVERIFY(s.ops.CreateVolumeFolder("Ordner", "Neu"));
    QVERIFY(TFolderView::FindChildNode("Ordner\\Neu", s.view.FRootNode()));
    // CloseAndCheck paths use forward slashes, with a trailing slash for folders.
    const auto paths = s.CloseAndCheck();
    QVERIFY(paths.count("Neuer Ordner/"));
    QVERIFY(paths.count("Ordner/Neu/"));
  }

  void deleteFromTheList() {
    Session s(*this);
    // Two exported copies inside the entries about to be deleted, so the test can show that their
    // records are kept but detached.
    s.registry.Files().push_back(
        {"/tmp/x.txt", "Ordner\\Unter\\x.txt", QDateTime(), TEntryStamp{}});
    s.registry.Files().push_back({"/tmp/b.bin", "b.bin", QDateTime(), TEntryStamp{}});
    s.view.FillFileList();
    QVERIFY(s.view.FindTreeNode("Ordner"));
    // No: nothing happens.
    s.ops.DeleteSelection(false, s.Items({"Ordner"}));
    QVERIFY(s.Names().contains("Ordner"));
    // A stale line between two files: one dialog for it, the others go.
    std::vector<TFatItem> chosen = s.Items({"a.bin", "Ordner", "b.bin"});
    TFatItem gone;
    gone.name = "weg.bin";
    // weg.bin doesn't exist. Putting it second checks that one failure gets its own message and
    // doesn't stop the entries after it.
    chosen.insert(chosen.begin() + 1, gone);
    s.prompter.messages.clear();
    s.prompter.messageAnswers = {MessageAnswer::Yes};
    s.ops.DeleteSelection(false, chosen);
    QVERIFY(!s.session.State().busy);
    const QStringList texts = s.prompter.MessageTexts();
    QCOMPARE(texts.size(), 2);
    QCOMPARE(texts[0],
             QString("Sind Sie sicher, dass Sie die ausgewählten Elemente löschen möchten?"));
    QVERIFY2(texts[1].startsWith("Kann Datei weg.bin nicht löschen! Fehlermeldung: "),
             qPrintable(texts[1]));
    QVERIFY(!s.view.FindTreeNode("Ordner"));
    // Deleted entries are never taken back, but their copies are still wiped.
    QCOMPARE(s.registry.Files().size(), size_t(2));
    // Both records stay in the registry, so their copies can still be wiped. Detached marks that
    // their container entries are gone.
    QVERIFY(s.registry.Files()[0].Detached);
    QVERIFY(s.registry.Files()[1].Detached);
    const auto paths = s.CloseAndCheck();
    for (const char* p : {"Ordner/", "Ordner/Unter/x.txt", "a.bin", "b.bin"})
      QVERIFY2(!paths.count(p), p);
    QVERIFY(paths.count("report.txt"));
    QVERIFY(paths.count("abc/sub/"));
  }

  void deleteFromTheTree() {
    Session s(*this);
    TTreeNode* abc = s.view.FindTreeNode("abc");
    QVERIFY(abc);
    QVERIFY(s.view.SelectNode(abc));
    QCOMPARE(s.session.State().currentPath, QString("abc"));
    s.prompter.messageAnswers = {MessageAnswer::Yes};
    // With tree=true the selected node abc is the target. After deleting it, the selection and the
    // current path go back to the root.
    s.ops.DeleteSelection(true, {});
    QVERIFY(!s.view.FindTreeNode("abc"));
    QCOMPARE(s.view.Selected(), s.view.FRootNode());
    QCOMPARE(s.session.State().currentPath, QString());
    // The root and the search node are never deleted or edited.
    for (TTreeNode* top : {s.view.FRootNode(), s.view.FSearchNode()}) {
      QVERIFY(!s.ops.tvDirectoryEditing(top));
    }
    s.prompter.messages.clear();
    // The root can't be deleted: no question is asked.
    s.ops.DeleteSelection(true, {});  // the root is selected
    QVERIFY(s.prompter.messages.empty());
    const auto paths = s.CloseAndCheck();
    QVERIFY(!paths.count("abc/"));
    QVERIFY(!paths.count("abc/sub/"));
    // abcd survives, so the deletion of abc didn't match by name prefix.
    QVERIFY(paths.count("abcd/"));
  }

  void renameInTheList() {
    Session s(*this);
    int refreshes = 0;
    // The timer is replaced by a counter. The refreshes column gives the running total expected
    // after each row.
    s.ops.startRefreshTimer = [&] { ++refreshes; };
    struct Case {
      const char* from;
      const char* typed;
      const char* name;  // afterwards
      const char* caption;
      int refreshes;
      enum { Nothing, Invalid, Taken } said;  // the one message shown, if any
    };
    // A typed name without an extension keeps the old one: "summary" on report.txt gives
    // summary.txt. The value returned is the caption, which is the name without its extension for
    // files and the whole name for folders.
    const Case cases[] = {
        {"report.txt", "summary", "summary.txt", "summary", 0, Case::Nothing},
        {"summary.txt", "summary.doc", "summary.doc", "summary", 1, Case::Nothing},
        {"summary.doc", "summary.doc", "summary.doc", "summary", 1, Case::Nothing},
        {"summary.doc", "bad:name", "summary.doc", "summary", 1, Case::Invalid},
        {"summary.doc", ".dot", "summary.doc", "summary", 1, Case::Invalid},
        {"summary.doc", "a/b", "summary.doc", "summary", 1, Case::Invalid},
        {"summary.doc", "a\\b", "summary.doc", "summary", 1, Case::Invalid},
        {"summary.doc", "", "summary.doc", "summary", 1, Case::Invalid},
        {"Ordner", "Mappe.alt", "Mappe.alt", "Mappe.alt", 1, Case::Nothing},
        {"Mappe.alt", "Mappe", "Mappe", "Mappe", 1, Case::Nothing},
        // The engine refuses a change of case alone; the only entry of that name is the
        // entry itself, so the edit is undone without a word.
        {"summary.doc", "SUMMARY.doc", "summary.doc", "summary", 1, Case::Nothing},
        {"Mappe", "MAPPE", "Mappe", "Mappe", 1, Case::Nothing},
        // Another entry holds the name, in another case: that is said.
        {"summary.doc", "A.BIN", "summary.doc", "summary", 2, Case::Taken},
    };
    s.registry.Files().push_back(
        {"/tmp/x.txt", "Ordner\\Unter\\x.txt", QDateTime(), TEntryStamp{}});
    for (const Case& c : cases) {
      const size_t index = s.IndexOf(c.from);
      QVERIFY2(index < s.view.items.size(), c.from);
      QVERIFY(s.ops.rightListEditing(s.view.items[index]));
      s.prompter.messages.clear();
      QCOMPARE(s.ops.rightListEdited(index, c.typed), QString(c.caption));
      QCOMPARE(s.view.items[index].name, QString(c.name));
      // Indexed by the said column. The Taken text names the entry that already holds the name.
      const QStringList said[] = {
          {}, {"Ungültige Zeichen im Pfadnamen!"}, {NameTakenText("A.BIN")}};
      QCOMPARE(s.prompter.MessageTexts(), said[c.said]);
      QCOMPARE(refreshes, c.refreshes);
      // Filling the list again from the container checks that the new name is really stored there
      // and not only in the view.
      s.view.FillFileList();
      QVERIFY2(s.Names().contains(c.name), c.name);
    }
    QVERIFY(s.view.FindTreeNode("Mappe"));
    QVERIFY(!s.view.FindTreeNode("Ordner"));
    // The registry record under Ordner followed both folder renames.
    QCOMPARE(s.registry.Files()[0].VolumePath, QString("Mappe\\Unter\\x.txt"));
    // ".." is never edited.
    TFatItem parent;
    parent.name = parent.caption = "..";
    QVERIFY(!s.ops.rightListEditing(parent));
    const auto paths = s.CloseAndCheck();
    QVERIFY(paths.count("summary.doc"));
    QVERIFY(paths.count("Mappe/Unter/x.txt"));
    QVERIFY(!paths.count("report.txt"));
  }

  void renamingAnAncestorMovesTheCurrentFolder() {
    Session s(*this);
    s.registry.Files().push_back(
        {"/tmp/x.txt", "Ordner\\Unter\\x.txt", QDateTime(), TEntryStamp{}});
    s.registry.Files().push_back({"/tmp/y.txt", "Ordnerei\\x.txt", QDateTime(), TEntryStamp{}});
    s.session.SetBrowseLocation("Ordner\\Unter", "*", false, false);
    s.view.FillFileList();
    TTreeNode* unter = s.view.FindTreeNode("Ordner\\Unter");
    QVERIFY(unter);
    TTreeNode* ordner = unter->parent;
    // Editing the tree node records the node's path, which the rename then starts from.
    QVERIFY(s.ops.tvDirectoryEditing(ordner));
    QCOMPARE(s.ops.FTreeEditPath, QString("Ordner"));
    // Each refused text gets the invalid-name message and returns the old caption. "  " counts as
    // empty once trimmed.
    for (const char* refused : {"  bad|name ", "a/b", "a\\b", "  "}) {
      s.prompter.messages.clear();
      QCOMPARE(s.ops.tvDirectoryEdited(ordner, refused), QString("Ordner"));
      QCOMPARE(s.prompter.MessageTexts(), QStringList{"Ungültige Zeichen im Pfadnamen!"});
    }
    s.prompter.messages.clear();
    // Surrounding spaces are trimmed, so "  Akten " is stored as "Akten".
    QCOMPARE(s.ops.tvDirectoryEdited(ordner, "  Akten "), QString("Akten"));
    QVERIFY(s.prompter.messages.empty());
    QCOMPARE(ordner->text, QString("Akten"));
    QCOMPARE(s.session.State().currentPath, QString("Akten\\Unter"));
    QCOMPARE(s.registry.Files()[0].VolumePath, QString("Akten\\Unter\\x.txt"));
    // Only paths whose first component is Ordner are rebased. "Ordnerei\x.txt" keeps its path.
    QCOMPARE(s.registry.Files()[1].VolumePath, QString("Ordnerei\\x.txt"));
    s.view.FillFileList();
    QVERIFY(s.Names().contains("x.txt"));
    const auto paths = s.CloseAndCheck();
    QVERIFY(paths.count("Akten/Unter/x.txt"));
  }

  void properties() {
    Session s(*this);
    auto report = s.ops.ReadProperties(s.view.items[s.IndexOf("report.txt")]);
    QVERIFY(report);
    // The name is split at the extension. Created holds date and time (19 characters) and accessed
    // only the date (10), matching the two ShowEngineDateTime formats.
    QCOMPARE(report->name, QString("report"));
    QCOMPARE(report->type, QString("txt"));
    QCOMPARE(report->size, QString("1.000 Byte"));
    QVERIFY(report->readOnly && report->archive && !report->hidden && !report->system);
    QVERIFY(report->editable);
    QCOMPARE(report->created.size(), 19);
    QCOMPARE(report->accessed.size(), 10);
    QCOMPARE(s.ops.ReadProperties(s.view.items[s.IndexOf("a.bin")])->size, QString("0 Byte"));
    QCOMPARE(s.ops.ReadProperties(s.view.items[s.IndexOf("b.bin")])->size,
             QString("1.234.567 Byte"));
    QCOMPARE(s.ops.ReadProperties(s.view.items[s.IndexOf("Ordner")])->size, QString("Verzeichnis"));
    TFatItem gone;
    gone.name = "weg.bin";
    // An entry the container doesn't hold yields no properties.
    QVERIFY(!s.ops.ReadProperties(gone));
    // Unchanged boxes write nothing; a changed one writes the new set, the folder bit kept.
    QVERIFY(!s.ops.ApplyProperties(*report, true, false, false, true));
    QVERIFY(s.ops.ApplyProperties(*report, false, true, false, true));
    auto folder = s.ops.ReadProperties(s.view.items[s.IndexOf("Ordner")]);
    QVERIFY(s.ops.ApplyProperties(*folder, false, false, true, false));
    // 0x14 is the FAT folder bit 0x10 plus the system bit 0x04 set by the call above.
    QCOMPARE(int(engine_->TWLFileGetAttrA(s.session.State().volume, "Ordner")), 0x14);
    s.CloseAndCheck();
    const QString attrs =
        QString::fromUtf8(RunTool("mattrib", {"-i", checked_, "-/", "::"}).output);
    std::map<QString, QString> flags;
    for (const QString& line : attrs.split('\n', Qt::SkipEmptyParts)) {
      const qsizetype at = line.indexOf("::/");
      if (at >= 0) flags[line.mid(at + 3)] = line.left(at);
    }
    QVERIFY2(flags["report.txt"].contains('H') && !flags["report.txt"].contains('R'),
             qPrintable(attrs));
    QVERIFY2(flags["Ordner"].contains('S') && !flags["Ordner"].contains('H'), qPrintable(attrs));
  }

  void readOnlyContainerRefusesChanges() {
    // Opens the same container read-only. Every change below must be refused without a message and
    // without using up scripted input.
    Session s(*this, true);
    QVERIFY(s.session.State().readOnly);
    auto report = s.ops.ReadProperties(s.view.items[s.IndexOf("report.txt")]);
    QVERIFY(report && !report->editable);
    QVERIFY(!s.ops.ApplyProperties(*report, false, false, false, false));
    s.prompter.inputs = {QString("Neu")};
    s.ops.acCreateDirectoryExecute();
    s.prompter.messageAnswers = {MessageAnswer::Yes};
    s.ops.DeleteSelection(false, s.Items({"a.bin"}));
    QVERIFY(!s.ops.rightListEditing(s.view.items[s.IndexOf("a.bin")]));
    QVERIFY(s.prompter.messages.empty());
    // The folder name was never asked for, so the scripted input is still there.
    QCOMPARE(s.prompter.inputs.size(), size_t(1));
    QVERIFY(s.Names().contains("a.bin"));
  }

  void dropTargetsAndMoves() {
    Session s(*this);
    TTreeNode* abcd = s.view.FindTreeNode("abcd");
    TTreeNode* abc = s.view.FindTreeNode("abc");
    QVERIFY(abc && abcd);
    // abc is selected so that its subfolder gets a tree node. The location is then set back to the
    // root and the list refilled, so the dragged items come from the root listing.
    s.view.SelectNode(abc);  // lists abc's subfolder below it
    s.session.SetBrowseLocation("", "*", false, false);
    s.view.FillFileList();
    TTreeNode* sub = s.view.FindTreeNode("abc\\sub");
    QVERIFY(sub);
    const std::vector<TFatItem> dragged = s.Items({"abc", "a.bin"});
    // A drop is refused on the dragged folder itself, on its subfolder, on the root the items
    // already sit in, on the search node, and for an empty drag.
    QVERIFY(s.ops.CanDropOnTreeNode(abcd, dragged));  // "abc" is no prefix of "abcd"
    QVERIFY(!s.ops.CanDropOnTreeNode(abc, dragged));
    QVERIFY(!s.ops.CanDropOnTreeNode(sub, dragged));
    QVERIFY(!s.ops.CanDropOnTreeNode(s.view.FRootNode(), dragged));
    QVERIFY(!s.ops.CanDropOnTreeNode(s.view.FSearchNode(), dragged));
    QVERIFY(!s.ops.CanDropOnTreeNode(abcd, {}));
    s.registry.Files().push_back({"/tmp/s", "abc\\sub", QDateTime(), TEntryStamp{}});
    // Returns how many entries were moved: two of the three, with one message for weg.bin. The
    // registry record below abc moves along.
    QCOMPARE(s.ops.MoveEntries({"abc", "a.bin", "weg.bin"}, "abcd"), 2);
    const QStringList texts = s.prompter.MessageTexts();
    QCOMPARE(texts.size(), 1);
    QVERIFY2(texts[0].startsWith("Kann weg.bin nicht verschieben! Fehlermeldung: "),
             qPrintable(texts[0]));
    QVERIFY(!s.view.FindTreeNode("abc"));
    QCOMPARE(s.registry.Files()[0].VolumePath, QString("abcd\\abc\\sub"));
    const auto paths = s.CloseAndCheck();
    QVERIFY(paths.count("abcd/abc/sub/"));
    QVERIFY(paths.count("abcd/a.bin"));
    QVERIFY(!paths.count("abc/"));
  }

  void failedWritesKeepEveryEntry() {
    auto openRaw = reinterpret_cast<PFN_VespOpenRaw>(dlsym(
        dlopen(QFile::encodeName(Bin() + "TWLRawEngine.so").constData(), RTLD_NOW | RTLD_NOLOAD),
        "VespOpenRaw"));
    QVERIFY(openRaw);
    // The volume sits on the write-refusing source and is attached directly, so this Session has
    // no container and CloseAndCheck isn't used.
    Session s(*this, false, openRaw(new FailingWrites(ReadAll(image_))));
    // Set after the volume is attached, so only the changes below meet refused writes.
    FailingWrites::failing = true;
    s.registry.Files().push_back(
        {"/tmp/x.txt", "Ordner\\Unter\\x.txt", QDateTime(), TEntryStamp{}});
    const size_t index = s.IndexOf("report.txt");
    QVERIFY(s.ops.rightListEditing(s.view.items[index]));
    QCOMPARE(s.ops.rightListEdited(index, "summary"), QString("report"));
    QCOMPARE(s.view.items[index].name, QString("report.txt"));
    TTreeNode* ordner = s.view.FindTreeNode("Ordner");
    QVERIFY(s.ops.tvDirectoryEditing(ordner));
    QCOMPARE(s.ops.tvDirectoryEdited(ordner, "Akten"), QString("Ordner"));
    QCOMPARE(ordner->text, QString("Ordner"));
    QVERIFY(s.prompter.messages.empty());  // failed renames stay silent
    // The scripted answers go in the order asked: confirm, the two failure notices, confirm the
    // tree delete, and its failure notice. texts[0] and texts[3] are the two confirmations.
    s.prompter.messageAnswers = {MessageAnswer::Yes, MessageAnswer::Ok, MessageAnswer::Ok,
                                 MessageAnswer::Yes, MessageAnswer::Ok};
    s.ops.DeleteSelection(false, s.Items({"Ordner", "a.bin"}));
    QVERIFY(s.view.SelectNode(ordner));
    s.ops.DeleteSelection(true, {});
    const QStringList texts = s.prompter.MessageTexts();
    QCOMPARE(texts.size(), 5);
    QVERIFY2(texts[1].startsWith("Kann Verzeichnis Ordner nicht löschen! Fehlermeldung: "),
             qPrintable(texts[1]));
    QVERIFY2(texts[2].startsWith("Kann Datei a.bin nicht löschen! Fehlermeldung: "),
             qPrintable(texts[2]));
    QVERIFY2(texts[4].startsWith("Kann Verzeichnis Ordner nicht löschen! Fehlermeldung: "),
             qPrintable(texts[4]));
    QCOMPARE(s.view.FindTreeNode("Ordner"), ordner);
    // A failed tree delete keeps the node, the selection and the current path.
    QCOMPARE(s.view.Selected(), ordner);
    QCOMPARE(s.session.State().currentPath, QString("Ordner"));
    s.prompter.messages.clear();
    // A failed move returns 0 with one message and doesn't rebase any registry path.
    QCOMPARE(s.ops.MoveEntries({"a.bin"}, "abcd"), 0);
    QCOMPARE(s.prompter.messages.size(), size_t(1));
    QCOMPARE(s.registry.Files()[0].VolumePath, QString("Ordner\\Unter\\x.txt"));
    // Cleared before the end, since the static switch would otherwise refuse writes for every
    // later instance.
    FailingWrites::failing = false;
    s.session.SetBrowseLocation("", "*", false, false);
    s.view.FillFileList();
    for (const char* name : {"report.txt", "Ordner", "a.bin"})
      QVERIFY2(s.Names().contains(name), name);
  }

  // The window: the dialog's texts, its boxes, and what OK writes.
  void propertiesDialogInTheWindow() {
    // Needs util.so as well, because the whole window is started.
    for (const QString& need : {Bin() + "util.so"}) {
      if (!QFileInfo::exists(need)) QSKIP(qPrintable("needs " + need));
    }
    const QString container = MakeContainer();
    ScriptedPrompter prompter;
    StartupOptions options;
    options.programFile = Bin() + "TWLZuvo";
    options.appDataDir = work_.filePath("config");
    QDir().mkpath(options.appDataDir);
    TfmVBMain w(prompter, options);
    QVERIFY(!w.StartupFailed());
    w.show();
    prompter.files = {container};
    prompter.passwords = {QString("pw")};
    w.Action("acOpenLocal")->trigger();
    QVERIFY(w.Session()->State().volumeOpen);
    QTreeWidgetItem* row = nullptr;
    for (int i = 0; i < w.rightList->topLevelItemCount(); ++i) {
      if (w.rightList->topLevelItem(i)->text(0) == "b") row = w.rightList->topLevelItem(i);
    }
    QVERIFY(row);
    w.rightList->clearSelection();
    row->setSelected(true);
    w.alMainUpdate();
    QVERIFY(w.Action("acShowAttributes")->isEnabled());
    QStringList seen;
    // The hook stands in for running the dialog. It records the title, the field texts, the
    // buttons, the boxes and the unnamed caption labels. It ticks Hidden and answers Accepted, so
    // the OK path writes the attributes.
    w.runPropertiesDialog = [&](TfmProperties& d) -> int {
      seen << d.windowTitle() << d.lblName->text() << d.lblTyp->text() << d.lblSize->text()
           << d.btnOK->text() << d.btnAbbruch->text();
      for (QCheckBox* c : {d.cbReadOnly, d.cbHidden, d.cbSystem, d.cbArchiv}) seen << c->text();
      for (QLabel* l : d.findChildren<QLabel*>()) {
        if (l->objectName().isEmpty()) seen << l->text();
      }
      // The dialog is shown and saved as an image in VESP_BINARY_DIR only on an X11 display.
      // Failures there only warn.
      if (QGuiApplication::platformName() == "xcb") {
        d.show();
        if (!QTest::qWaitForWindowExposed(&d)) qWarning() << "not exposed";
        const QString shot = qEnvironmentVariable("VESP_BINARY_DIR") + "/TWLZuvo-properties.png";
        if (!d.grab().save(shot)) qWarning() << "no screenshot";
        d.hide();
      }
      d.cbHidden->setChecked(true);
      return int(QDialog::Accepted);
    };
    w.Action("acShowAttributes")->trigger();
    for (const char* text :
         {"Eigenschaften", "b", "bin", "1.234.567 Byte", "&OK", "Abbruch", "Schreibgeschützt",
          "Versteckt", "System", "Archiv", "Name:", "Typ:", "Größe:", "Erstellt:", "Geändert am:",
          "Letzter Zugriff:", "Attribute:"}) {
      QVERIFY2(seen.contains(QString::fromUtf8(text)), text);
    }
    // 0x02 is the FAT hidden bit that the accepted dialog had to write to b.bin.
    QCOMPARE(int(engine_->TWLFileGetAttrA(w.Session()->State().volume, "b.bin")) & 0x02, 0x02);
    // F2 on the list edits the caption; the typed name is renamed in the container.
    // The key itself reaches the shortcut only in an active window, which a test display
    // may not grant: the shortcut bound to F2 is fired directly.
    auto* f2 = w.rightList->findChild<QShortcut*>();
    QVERIFY(f2 && f2->key() == QKeySequence(Qt::Key_F2));
    emit f2->activated();
    auto* editor = w.rightList->findChild<QLineEdit*>();
    QVERIFY(editor);
    QCOMPARE(editor->text(), QString("b"));
    editor->selectAll();
    QTest::keyClicks(editor, "neu");
    QTest::keyClick(editor, Qt::Key_Return);
    // The rename lands after the editor closes and events run, so QTRY waits for it. The old name
    // then reads as 0xFF, the value for an entry that isn't there.
    QTRY_VERIFY(engine_->TWLFileGetAttrA(w.Session()->State().volume, "neu.bin") != 0xFF);
    QCOMPARE(int(engine_->TWLFileGetAttrA(w.Session()->State().volume, "b.bin")), 0xFF);

    // F2 on the tree: the shown folder "Ordner\Unter" follows the rename of "Ordner".
    w.Session()->SetBrowseLocation("Ordner\\Unter", "*", false, false);
    w.FolderPane()->View().FillFileList();
    TTreeNode* unter = w.FolderPane()->View().FindTreeNode("Ordner\\Unter");
    QVERIFY(unter);
    w.FolderPane()->View().SelectNode(unter->parent);
    QTreeWidgetItem* node = w.tvDirectory->currentItem();
    QVERIFY(node && node->text(0) == "Ordner");
    auto* treeF2 = w.tvDirectory->findChild<QShortcut*>();
    QVERIFY(treeF2);
    emit treeF2->activated();
    auto* treeEditor = w.tvDirectory->findChild<QLineEdit*>();
    QVERIFY(treeEditor);
    treeEditor->selectAll();
    QTest::keyClicks(treeEditor, "Akten");
    QTest::keyClick(treeEditor, Qt::Key_Return);
    QTRY_COMPARE(w.Session()->State().currentPath, QString("Akten"));
    // The folder bit 0x10 on Akten\Unter shows that the subfolder moved with its renamed parent.
    QCOMPARE(int(engine_->TWLFileGetAttrA(w.Session()->State().volume, "Akten\\Unter")) & 0x10,
             0x10);
    QTRY_VERIFY(
        !w.tvDirectory->findItems("Akten", Qt::MatchExactly | Qt::MatchRecursive).isEmpty());
    w.Action("acUnmount")->trigger();
  }

 private:
  // Members are built in declaration order: view refers to the session's own folder view, and ops
  // needs session, view, prompter and registry to exist first. Without a raw handle, it opens a
  // fresh copy of the plain image, read-only when asked.
  struct Session {
    explicit Session(FileOpsTest& t, bool readOnly = false,
                     TWLVolumeHandle raw = TWL_INVALID_VOLUME)
        : test(t),
          session(*t.engine_, prompter, log),
          view(session.View()),
          ops(session, view, *t.engine_, prompter, registry) {
      if (raw != TWL_INVALID_VOLUME) {
        TOpenedVolume opened;
        opened.handle = raw;
        session.AttachVolume(opened);
      } else {
        container = t.MakeContainer();
        prompter.files = {container};
        prompter.passwords = {QString("pw")};
        if (readOnly) {
          session.acOpenLocalReadOnlyExecute();
        } else {
          session.acOpenLocalExecute();
        }
        // A failed open only warns. The test's own checks on the volume then fail.
        if (!session.State().volumeOpen) qWarning() << prompter.MessageTexts();
      }
      prompter.messages.clear();
      // Builds the folder tree fresh for the opened volume before any test step uses it.
      view.ResetFolderTree(false);
    }
    ~Session() {
      if (session.State().volumeOpen) session.acUnmountExecute();
    }
    size_t IndexOf(const QString& name) const {
      for (size_t i = 0; i < view.items.size(); ++i) {
        if (view.items[i].name == name) return i;
      }
      // Returns items.size() for a name that isn't listed. Callers compare against it instead of
      // using the index directly.
      return view.items.size();
    }
    QStringList Names() const {
      QStringList names;
      for (const TFatItem& i : view.items) names << i.name;
      return names;
    }
    std::vector<TFatItem> Items(const QStringList& names) const {
      std::vector<TFatItem> items;
      for (const QString& n : names) {
        const size_t i = IndexOf(n);
        // Names that aren't in the list are left out, so a stale entry has to be added by hand.
        if (i < view.items.size()) items.push_back(view.items[i]);
      }
      return items;
    }
    // Closes the container and checks the decrypted image; what mdir lists.
    std::set<QString> CloseAndCheck() {
      session.acUnmountExecute();
      return test.CheckImage(container);
    }
    FileOpsTest& test;
    ScriptedPrompter prompter;
    LogBook log;
    TExportRegistry registry;
    TBrowserSession session;
    TFolderView& view;
    TFileOperations ops;
    QString container;
  };

  QString MakeContainer() {
    // Numbered c1, c2 and so on, so every Session changes its own copy of the unchanged plain
    // image.
    const QString container = work_.filePath(QString("c%1.twly").arg(++made_));
    if (!testing::WrapImage(image_, container)) {
      return QString();
    }
    return container;
  }

  std::set<QString> CheckImage(const QString& container) {
    // checked_ is replaced on each call and left in place, so properties can run mattrib on it
    // afterwards.
    checked_ = work_.filePath("checked.img");
    QFile::remove(checked_);
    std::set<QString> paths;
    // Any failure returns an empty set. Every positive path check on it then fails.
    if (!testing::UnwrapImage(container, checked_)) {
      qWarning() << "extract failed";
      return paths;
    }
    // A listing only of a sound image: every positive check fails on a faulty one.
    if (!Run("fsck.fat", {"-n", checked_})) {
      qWarning() << "fsck.fat found faults";
      return paths;
    }
    // -/ lists recursively and -b prints bare paths. Lines are kept without their "::/" prefix.
    const ToolRun listing = RunTool("mdir", {"-/", "-b", "-i", checked_, "::"});
    if (listing.exitCode != 0) return paths;
    for (QString line : QString::fromUtf8(listing.output).split('\n', Qt::SkipEmptyParts)) {
      if (line.startsWith("::/")) paths.insert(line.mid(3));
    }
    return paths;
  }

  QTemporaryDir work_;
  QString image_, checked_;
  int made_ = 0;
  std::unique_ptr<TTWLFlatEngine> engine_;
};

QTEST_MAIN(FileOpsTest)
#include "file_ops_test.moc"
