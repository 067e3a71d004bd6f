// Drag out, clipboard and drop in against real containers: builder containers over mtools
// images are opened through the real engine; what a drop or paste receives is compared
// byte for byte with what mcopy takes out of the plain image, and what a drop brings in
// is checked with fsck.fat and mtools on the decrypted image.
#include "browser/testing/ScriptedPrompter.h"
#include "browser/testing/TransferTools.h"

#include "browser/dropfiles/DroppedFiles.h"
#include "browser/model/session/BrowserSession.h"
#include "browser/model/session/FolderView.h"
#include "browser/model/transfers/DragStaging.h"
#include "browser/model/transfers/ExportRegistry.h"
#include "browser/model/transfers/FileOperations.h"
#include "browser/model/transfers/ImportJob.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace vesp::browser;
using namespace vesp::browser::testing;

// All tests share one engine and the two images made in initTestCase, but each wraps its own
// container, so changes made by one test do not reach another.
class DragDropTest : public QObject {
  Q_OBJECT

  struct Open {
    // The password "pw" matches kTestPassword, which WrapImage uses unless told otherwise.
    // prompter, log and registry are declared before session and staging, so they exist when those
    // two are built.
    Open(DragDropTest& t, const QString& container)
        : session(*t.engine_, prompter, log), staging(session, *t.engine_, registry) {
      prompter.files = {container};
      prompter.passwords = {QString("pw")};
      session.acOpenLocalExecute();
    }
    // Unmounts only if still open, because some tests unmount the container themselves.
    ~Open() {
      if (session.State().volumeOpen) session.acUnmountExecute();
    }
    // Refreshes the list, then collects items in the order the names are asked for. A name not in
    // the folder is skipped.
    std::vector<TFatItem> Items(const QStringList& names) {
      session.FillFileList();
      std::vector<TFatItem> items;
      for (const QString& n : names) {
        for (const TFatItem& i : session.View().items) {
          if (i.name == n) items.push_back(i);
        }
      }
      return items;
    }
    ScriptedPrompter prompter;
    LogBook log;
    TExportRegistry registry;
    TBrowserSession session;
    TDragStaging staging;
  };

 private slots:
  void initTestCase() {
    // The whole test case is skipped when the engine library or the container builder is missing.
    for (const QString& need : {Bin() + "TWLRawEngine.so", Bin() + "twl_make_container"}) {
      if (!QFileInfo::exists(need)) QSKIP(qPrintable("needs " + need));
    }
    QVERIFY(work_.isValid());
    // The staged copies land in the test's own folder, removed with it.
    qputenv("TMPDIR", QFile::encodeName(work_.path()));
    engine_ = std::make_unique<TTWLFlatEngine>(
        QFile::encodeName(Bin() + "TWLRawEngine.so").toStdString());
    QVERIFY(engine_->IsLoaded());
    // The seeds differ, so big.bin in A and in B have different bytes and a test can tell which
    // container a copy came from.
    imageA_ = MakeImage("a", 1);
    imageB_ = MakeImage("b", 2);
  }

  void offerListsFoldersBeforeTheirContents() {
    Open o(*this, Container(imageA_, "offer"));
    QVERIFY(o.session.State().volumeOpen);
    const TDragOffer offer = o.staging.Offer(o.Items({"..", "Ordner", "big.bin"}));
    QStringList names;
    for (const TOfferedEntry& e : offer.entries) names << e.name + (e.isFolder ? "/" : "");
    QCOMPARE(names, QStringList({"Ordner/", "big.bin", "Ordner/Unter/", "Ordner/Unter/x.txt",
                                 "Ordner/leer.txt"}));
    QCOMPARE(offer.topLevel, QStringList({"Ordner", "big.bin"}));
    // The sizes of big.bin, x.txt and the empty leer.txt. ".." is neither listed nor counted.
    QCOMPARE(offer.total, uint64_t(300000 + 7 + 0));
    QCOMPARE(CollectSelectedPaths(o.Items({"..", "Ordner"})), QStringList({"Ordner"}));
  }

  void dropStagesTheContentsOnRequestOnly() {
    Open o(*this, Container(imageA_, "drag"));
    const TDragOffer offer = o.staging.Offer(o.Items({"Ordner", "big.bin"}));
    std::unique_ptr<QMimeData> data = o.staging.MakeMimeData(offer);
    QVERIFY(data->hasFormat(kVirtualFilesFormat));
    QVERIFY(data->hasUrls());
    // MakeMimeData reads nothing; files are staged only when LocalFilesOf asks for them.
    QVERIFY(o.registry.Files().empty());  // nothing read before a target asks
    const QStringList local = LocalFilesOf(data.get());
    QCOMPARE(local.size(), 2);
    const QString root = QFileInfo(local[0]).absolutePath();
    QVERIFY(root.startsWith(work_.path()));
    QCOMPARE(QFileInfo(local[1]).absolutePath(), root);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(root).constData(), &st), 0);
    // The staging folder is open to its owner only.
    QCOMPARE(st.st_mode & 0777, 0700u);
    const auto expected = ImageTree(imageA_, work_.filePath("mcopy-drag"));
    const auto staged = TreeOf(root);
    for (const char* p :
         {"Ordner", "Ordner/Unter", "Ordner/Unter/x.txt", "Ordner/leer.txt", "big.bin"}) {
      QVERIFY2(staged.count(p), p);
      QVERIFY2(staged.at(p) == expected.at(p), p);
    }
    // Five entries: two folders and three files. The registry below holds only the three files.
    QCOMPARE(staged.size(), size_t(5));
    // Every staged file is an exported copy: wiped when the container closes.
    QCOMPARE(o.registry.Files().size(), size_t(3));
    QVERIFY(o.registry.Find(root + "/Ordner/Unter/x.txt"));
    // A second request hands out the same copies.
    QCOMPARE(LocalFilesOf(data.get()), local);
    QCOMPARE(o.registry.Files().size(), size_t(3));
    QVERIFY(!o.session.State().busy);
  }

  void nothingIsReadWhileBusyOrFromAnotherContainer() {
    const QString a = Container(imageA_, "bound-a"), b = Container(imageB_, "bound-b");
    Open o(*this, a);
    const TDragOffer offer = o.staging.Offer(o.Items({"big.bin"}));
    std::unique_ptr<QMimeData> data = o.staging.MakeMimeData(offer);
    o.session.SetBusy(true);
    QVERIFY(LocalFilesOf(data.get()).isEmpty());
    o.session.SetBusy(false);
    bool job = true;
    // The staging hook that reports a running job; while it returns true, nothing is staged.
    o.staging.jobRunning = [&] { return job; };
    QVERIFY(LocalFilesOf(data.get()).isEmpty());
    job = false;
    // The clipboard keeps the offer; after A closed and B opened it yields nothing.
    QGuiApplication::clipboard()->setMimeData(data.release());
    o.session.acUnmountExecute();
    QVERIFY(LocalFilesOf(QGuiApplication::clipboard()->mimeData()).isEmpty());
    o.prompter.files = {b};
    o.prompter.passwords = {QString("pw")};
    o.session.acOpenLocalExecute();
    QVERIFY(o.session.State().volumeOpen);
    QVERIFY(LocalFilesOf(QGuiApplication::clipboard()->mimeData()).isEmpty());
    // Unmounting A emptied the registry, and nothing from A was staged after that.
    QVERIFY(o.registry.Files().empty());
    // A copy made in B is B's own.
    QGuiApplication::clipboard()->setMimeData(
        o.staging.MakeMimeData(o.staging.Offer(o.Items({"big.bin"}))).release());
    const QStringList local = LocalFilesOf(QGuiApplication::clipboard()->mimeData());
    QCOMPARE(local.size(), 1);
    // B's big.bin was written with seed 2, so this proves the copy came from B.
    QCOMPARE(ReadAll(local[0]), Pattern(300000, 2));
    QGuiApplication::clipboard()->clear();
  }

  void pasteImportsIntoTheContainer() {
    // The inner scope unmounts the container before it is unwrapped and checked below.
    const QString container = Container(imageA_, "paste");
    {
      Open o(*this, container);
      TImportJob import(o.session, *engine_, o.log, o.registry);
      QGuiApplication::clipboard()->setMimeData(
          o.staging.MakeMimeData(o.staging.Offer(o.Items({"Ordner", "big.bin"}))).release());
      const QStringList files = LocalFilesOf(QGuiApplication::clipboard()->mimeData());
      QCOMPARE(files.size(), 2);
      // Pasted into the empty folder "Ziel".
      o.session.SetBrowseLocation("Ziel", "*", false, false);
      import.StartWith(files);
      // The import runs asynchronously; this waits up to 60 s for the session to leave busy.
      QTRY_VERIFY_WITH_TIMEOUT(!o.session.State().busy, 60000);
      QVERIFY2(import.LastErrors().isEmpty(), qPrintable(import.LastErrors().join("|")));
      QGuiApplication::clipboard()->clear();
      o.session.acUnmountExecute();
    }
    const QString plain = work_.filePath("paste-out.img");
    QVERIFY(UnwrapImage(container, plain));
    QByteArray report;
    QVERIFY2(FsckClean(plain, &report), report.constData());
    QByteArray listing;
    // -/ lists recursively and -b gives bare paths, so a nested file shows up as a full path.
    QVERIFY(Run("mdir", {"-/", "-b", "-i", plain, "::Ziel"}, &listing));
    QVERIFY2(listing.contains("Ziel/Ordner/Unter/x.txt"), listing.constData());
    const auto tree = ImageTree(plain, work_.filePath("mcopy-paste"));
    QVERIFY(tree.at("Ziel/big.bin") == Pattern(300000, 1));
    // The pasted copy must equal the original file in the same image.
    QVERIFY(tree.at("Ziel/Ordner/Unter/x.txt") == tree.at("Ordner/Unter/x.txt"));
    QVERIFY(tree.count("Ziel/Ordner/leer.txt"));
  }

  void treeDropComparesByComponents() {
    Open o(*this, Container(imageA_, "tree"));
    TFolderView& view = o.session.View();
    TFileOperations ops(o.session, view, *engine_, o.prompter, o.registry);
    std::vector<TFatItem> abc;
    for (const TFatItem& i : view.items) {
      if (i.name == "abc") abc.push_back(i);
    }
    QCOMPARE(abc.size(), size_t(1));
    // "abcd" begins with the text "abc" yet accepts the drop, while "abc" refuses a drop onto
    // itself. The check compares path components, not string prefixes.
    QVERIFY(ops.CanDropOnTreeNode(view.FindTreeNode("abcd"), abc));
    QVERIFY(!ops.CanDropOnTreeNode(view.FindTreeNode("abc"), abc));
  }

 private:
  QString MakeImage(const QString& name, int seed) {
    const QString image = work_.filePath(name + ".img");
    // Creates a new image file of 4096 one-KiB blocks; an empty string is returned only when this
    // step fails.
    if (!Run("mkfs.fat", {"-C", "-n", "VESPTEST", image, "4096"})) return {};
    const QString src = work_.filePath(name + "-src");
    QDir().mkpath(src);
    WriteAllTo(src + "/big.bin", Pattern(300000, seed));
    WriteAllTo(src + "/x.txt", Pattern(7, seed + 10));
    WriteAllTo(src + "/leer.txt", QByteArray());
    // The folders are made first, because the mcopy calls below copy into them.
    for (const char* dir : {"Ordner", "Ordner/Unter", "abc", "abcd", "Ziel"})
      Run("mmd", {"-i", image, QString("::") + dir});
    Run("mcopy", {"-i", image, src + "/big.bin", "::"});
    Run("mcopy", {"-i", image, src + "/x.txt", "::Ordner/Unter/x.txt"});
    Run("mcopy", {"-i", image, src + "/leer.txt", "::Ordner/leer.txt"});
    return image;
  }
  QString Container(const QString& image, const QString& name) {
    const QString c = work_.filePath(name + ".vsp");
    // An empty string when wrapping fails; opening it then fails, and tests that check volumeOpen
    // catch it.
    return WrapImage(image, c) ? c : QString();
  }

  // Removed with the test object, together with the images, containers, extracted trees and staged
  // copies.
  QTemporaryDir work_;
  QString imageA_, imageB_;
  std::unique_ptr<TTWLFlatEngine> engine_;
};

// QTEST_MAIN gives the GUI application that the clipboard tests need.
QTEST_MAIN(DragDropTest)
#include "drag_drop_test.moc"
