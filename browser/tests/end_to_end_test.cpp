// The whole road a user takes: start the window with the real engines, "Öffne lokal" a
// container built from an mkfs.fat/mtools image, type the password, see the root as mdir
// sees it in the plain image, and "Schließen".
#include "browser/testing/WrappedContainer.h"

#include "browser/ui/mainwindow/MainWindow.h"

#include <QAction>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

using namespace vesp::browser;
using vesp::browser::testing::ScriptedPrompter;
using vesp::browser::testing::Bin;
using vesp::browser::testing::HaveTools;
using vesp::browser::testing::Run;
using vesp::browser::testing::RunTool;
using vesp::browser::testing::ToolRun;

namespace {

// One root entry as the window or mdir shows it. Ordering by name alone lets both lists be sorted
// the same way, and equality also checks the folder flag, so a file shown in place of a folder of
// the same name fails the comparison.
struct Entry {
  QString name;
  bool folder;
  bool operator<(const Entry& o) const { return name < o.name; }
  bool operator==(const Entry& o) const { return name == o.name && folder == o.folder; }
};

}  // namespace

class EndToEndTest : public QObject {
  Q_OBJECT
 private slots:
  // Skips the whole test when an engine library, the container builder or any of the four
  // mtools/dosfstools programs is absent. Otherwise it builds the plain image, wraps it into the
  // container and records the root listing that the window must later match.
  void initTestCase() {
    for (const QString& need :
         {Bin() + "TWLRawEngine.so", Bin() + "util.so", Bin() + "twl_make_container"}) {
      if (!QFileInfo::exists(need)) {
        QSKIP(qPrintable("needs the real engines and the container builder: " + need +
                         " is not built yet"));
      }
    }
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "mdir"}) {
      if (!HaveTools({tool})) QSKIP(qPrintable(QString("needs ") + tool));
    }
    QVERIFY(work_.isValid());
    // Points the runtime folder into the temporary folder, so anything put there while the test
    // runs stays inside work_ and is removed with it.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(work_.path()));
    image_ = work_.filePath("plain.img");
    container_ = work_.filePath("Tresor.twly");
    QVERIFY(Run("mkfs.fat", {"-C", "-n", "VESPTEST", image_, "8192"}));
    const QString payload = work_.filePath("payload.txt");
    QFile f(payload);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(3000, 'v'));
    f.close();
    QVERIFY(Run("mmd", {"-i", image_, "::Ordner"}));
    QVERIFY(Run("mmd", {"-i", image_, "::Ordner/Unterordner"}));
    // Four files go into the root and one into Ordner: a long name, a non-ASCII name, a plain 8.3
    // name and a dot name. Together with Ordner that makes the five root entries checked below.
    for (const QString& name : {QString("Langer Dateiname.txt"), QString::fromUtf8("Größe.txt"),
                                QString("A.TXT"), QString(".hidden"), QString("Ordner/b.bin")}) {
      QVERIFY(Run("mcopy", {"-i", image_, payload, "::" + name}));
    }
    // The password as a German Windows writes it: "Größe€" in Windows-1252.
    QVERIFY(testing::WrapImage(image_, container_,
                               {.password = QByteArray("\x47\x72\xf6\xdf\x65\x80")}));
    // mdir -b prints bare paths such as "::/Ordner/". The loop keeps only those lines, strips
    // "::/", and takes a trailing slash as the folder mark. So "::/Ordner/" becomes {"Ordner",
    // true}.
    const ToolRun listing = RunTool("mdir", {"-i", image_, "-b", "::"});
    QCOMPARE(listing.exitCode, 0);
    for (QString line : QString::fromUtf8(listing.output).split('\n', Qt::SkipEmptyParts)) {
      line = line.trimmed();
      if (!line.startsWith("::/")) continue;
      line = line.mid(3);
      const bool folder = line.endsWith('/');
      if (folder) line.chop(1);
      expected_.push_back({line, folder});
    }
    std::sort(expected_.begin(), expected_.end());
    QCOMPARE(expected_.size(), size_t(5));
  }

  void opensShowsTheRootAndCloses() {
    ScriptedPrompter prompter;
    StartupOptions options;
    options.programFile = Bin() + "TWLZuvo";
    options.appDataDir = work_.filePath("config");
    QDir().mkpath(options.appDataDir);
    TfmVBMain w(prompter, options);
    QVERIFY(!w.StartupFailed());
    // Drops any messages from starting up, so the emptiness check after opening sees only what the
    // open itself said.
    prompter.messages.clear();

    prompter.files = {container_};
    // The same password as text. The open succeeds only if it ends up as the same bytes that were
    // given to WrapImage.
    prompter.passwords = {QString::fromUtf8("Größe€")};
    w.Action("acOpenLocal")->trigger();
    QVERIFY2(prompter.messages.empty(), qPrintable(prompter.MessageTexts().join("|")));
    TBrowserSession& s = *w.Session();
    QVERIFY(s.State().volumeOpen);
    QVERIFY(!s.State().readOnly);
    // After a successful open the session holds no copy of the container password.
    QVERIFY(s.FContainerPassword.empty());
    QCOMPARE(s.View().FRootNode()->text, QString("VESPTEST"));
    QCOMPARE(w.tvDirectory->topLevelItem(0)->text(0), QString("VESPTEST"));
    // The tree has the volume node, named after the image label, first and the search node "Suche"
    // second.
    QCOMPARE(w.tvDirectory->topLevelItem(1)->text(0), QString("Suche"));

    std::vector<Entry> shown;
    for (const TFatItem& item : s.View().items) shown.push_back({item.name, item.isFolder});
    std::sort(shown.begin(), shown.end());
    QCOMPARE(shown.size(), expected_.size());
    for (size_t i = 0; i < shown.size(); ++i) {
      QCOMPARE(shown[i].name, expected_[i].name);
      QCOMPARE(shown[i].folder, expected_[i].folder);
    }
    // The list widget must hold exactly one row per root entry, with no ".." row at the root.
    QCOMPARE(w.rightList->topLevelItemCount(), int(expected_.size()));
    QVERIFY(s.Status().freeSpace.startsWith("<b>Frei:</b> "));
    QCOMPARE(s.Status().containerName, QString("Tresor.twly"));
    QVERIFY(s.Status().labelHtml.contains("Lokales"));
    // alMainUpdate recomputes which actions are enabled. The checks after it depend on that pass
    // rather than on the states left from before the open.
    w.alMainUpdate();
    QVERIFY(w.Action("acUnmount")->isEnabled());
    QVERIFY(!w.Action("acOpenLocal")->isEnabled());

    // Closing must reset the handle to TWL_INVALID_VOLUME, empty both widgets and put the "no
    // drive" text in the label.
    w.Action("acUnmount")->trigger();
    QVERIFY(!s.State().volumeOpen);
    QCOMPARE(s.State().volume, TWL_INVALID_VOLUME);
    QCOMPARE(w.rightList->topLevelItemCount(), 0);
    QCOMPARE(w.tvDirectory->topLevelItemCount(), 0);
    QVERIFY(s.Status().labelHtml.contains("Kein Laufwerk geöffnet"));

    // Read-only, then a wrong password.
    prompter.files = {container_};
    prompter.passwords = {QString::fromUtf8("Größe€")};
    w.Action("acOpenLocalReadOnly")->trigger();
    QVERIFY(s.State().volumeOpen && s.State().readOnly);
    QVERIFY(s.Status().labelHtml.contains(QString::fromUtf8("schreibgeschützt")));
    w.alMainUpdate();
    // In read-only mode the write actions are disabled once the action states are updated.
    QVERIFY(!w.Action("acCreateDirectory")->isEnabled());
    w.Action("acUnmount")->trigger();

    prompter.files = {container_};
    // Differs from the real password by one character, so the open must be refused with exactly
    // one message and leave no volume open.
    prompter.passwords = {QString::fromUtf8("Grösse€")};
    w.Action("acOpenLocal")->trigger();
    QCOMPARE(prompter.MessageTexts(), QStringList{"Das angegebene Passwort ist nicht korrekt!"});
    QVERIFY(!s.State().volumeOpen);
  }

 private:
  // Holds the image, the container and the config folder. All of them go when the test object is
  // destroyed.
  QTemporaryDir work_;
  QString image_, container_;
  // Sorted root entries from mdir, filled once in initTestCase and compared against what the
  // window shows.
  std::vector<Entry> expected_;
};

QTEST_MAIN(EndToEndTest)
#include "end_to_end_test.moc"
