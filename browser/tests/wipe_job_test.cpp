// The wiping of exported copies, checked on the disk: a descriptor kept on each copy sees
// its blocks overwritten in place before the name goes; links planted among the copies
// and in the private folder never lead the wipe to anything outside.
#include "browser/testing/ScriptedPrompter.h"
#include "browser/testing/TransferTools.h"

#include "browser/model/session/BrowserSession.h"
#include "browser/model/transfers/ExportRegistry.h"
#include "browser/model/transfers/FileWatcher.h"
#include "browser/model/transfers/SecureWipe.h"
#include "browser/model/transfers/WipeJob.h"
#include "browser/ui/dialogs/DualListDlg.h"

#include <QElapsedTimer>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vesp::browser;
using namespace vesp::browser::testing;

namespace {

// Reads what the inode behind fd holds now.
// Reads a file kept by Held, also once its name is gone: opened anew through the link
// to the file itself.
QByteArray ReadFd(int held) {
  const int fd = ::open(QByteArray("/proc/self/fd/" + QByteArray::number(held)).constData(),
                        O_RDONLY | O_CLOEXEC);
  if (fd < 0) return QByteArray("<gone>");
  QByteArray out;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    out.append(buffer, n);
    at += n;
  }
  ::close(fd);
  return out;
}

// Keeps a file for a later look at its bytes without holding it open: a descriptor of
// O_PATH opens no file description, so the wipe does not take the file for one that
// another program holds.
struct Held {
  explicit Held(const QString& path)
      : fd(::open(QFile::encodeName(path).constData(), O_PATH | O_CLOEXEC)) {}
  ~Held() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

bool Exists(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

}  // namespace

class WipeJobTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { QVERIFY(work_.isValid()); }

  // Every kind of thing the registered copies and the private folder may hold.
  void automaticWipeOnDisk() {
    // tmpfs when the machine has one, else the work folder's file system.
    for (const QString& base : {QString("/dev/shm"), work_.path()}) {
      if (!QFileInfo(base).isDir() || !QFileInfo(base).isWritable()) continue;
      QTemporaryDir root(base + "/wipe-XXXXXX");
      QVERIFY(root.isValid());
      const QString exportDir = root.filePath("export");
      const QString privateDir = root.filePath("vesp-export-priv");
      const QString outside = root.filePath("outside");
      QDir().mkpath(exportDir);
      QDir().mkpath(privateDir + "/sub");
      QDir().mkpath(outside);
      QVERIFY(WriteAllTo(outside + "/secret.txt", "do not touch"));
      QVERIFY(WriteAllTo(outside + "/linked.txt", "shared data"));

      Fixture f;
      f.job.privateFolder = [&] { return privateDir; };
      const QString big = exportDir + "/big.bin", tiny = exportDir + "/tiny.bin",
                    empty = exportDir + "/empty.bin", hard = exportDir + "/hard.bin",
                    sym = exportDir + "/sym.bin", copy = privateDir + "/doc.txt";
      QVERIFY(WriteAllTo(big, Pattern(3 * 1024 * 1024 + 7, 1)));
      QVERIFY(WriteAllTo(tiny, "12345"));
      QVERIFY(WriteAllTo(empty, QByteArray()));
      QVERIFY(WriteAllTo(copy, Pattern(20000, 2)));
      QCOMPARE(::link(QFile::encodeName(outside + "/linked.txt").constData(),
                      QFile::encodeName(hard).constData()),
               0);
      for (const QString& p : {big, tiny, empty, hard, copy})
        f.registry.RegisterExportedFile(p, "x", false);
      f.registry.Files().push_back({sym, "x", {}, {}, false, false});
      QVERIFY(QFile::link(outside + "/secret.txt", sym));
      // Side files of an editor, and links planted in the private folder.
      QVERIFY(WriteAllTo(privateDir + "/.doc.txt.swp", Pattern(4096, 3)));
      QVERIFY(WriteAllTo(privateDir + "/sub/doc.txt~", Pattern(100, 4)));
      QVERIFY(QFile::link(outside + "/secret.txt", privateDir + "/planted-link"));
      QCOMPARE(::link(QFile::encodeName(outside + "/linked.txt").constData(),
                      QFile::encodeName(privateDir + "/planted-hard").constData()),
               0);

      Held heldBig(big), heldTiny(tiny), heldCopy(copy), heldSwp(privateDir + "/.doc.txt.swp");
      f.job.wipeSetting = [] { return TriChoice::Automatic; };
      f.job.Start();
      QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
      QVERIFY(f.session.State().wipeDone);
      QVERIFY(f.registry.Files().empty());

      // Old bytes gone from the same inodes: 0xC1 from the last pass, length unchanged.
      QCOMPARE(ReadFd(heldBig.fd), QByteArray(3 * 1024 * 1024 + 7, char(0xC1)));
      QCOMPARE(ReadFd(heldTiny.fd), QByteArray(5, char(0xC1)));
      QCOMPARE(ReadFd(heldCopy.fd), QByteArray(20000, char(0xC1)));
      for (const QString& p : {big, tiny, empty, hard}) QVERIFY2(!Exists(p), qPrintable(p));
      QVERIFY(!Exists(exportDir + "/" + kWipeReplacementName));
      // Files no export wrote may hold the user's only version: kept, and said so.
      QCOMPARE(ReadFd(heldSwp.fd), Pattern(4096, 3));
      QCOMPARE(ReadAll(privateDir + "/sub/doc.txt~"), Pattern(100, 4));
      QVERIFY2(Exists(privateDir), "the private folder stays while files are in it");
      // Nothing outside was touched; the link at a registered path stays.
      QCOMPARE(ReadAll(outside + "/secret.txt"), QByteArray("do not touch"));
      QCOMPARE(ReadAll(outside + "/linked.txt"), QByteArray("shared data"));
      QVERIFY(QFileInfo(sym).isSymLink());
      QCOMPARE(f.job.LastErrors(), (QStringList{KeptCopyLine(privateDir + "/.doc.txt.swp"),
                                                KeptCopyLine(privateDir + "/planted-hard"),
                                                KeptCopyLine(privateDir + "/sub/doc.txt~"),
                                                HardLinkedLine(hard), NotRegularLine(sym)}));
      // Once the user took them away, the next close removes the empty private folder.
      for (const char* name : {"/.doc.txt.swp", "/planted-hard", "/sub/doc.txt~"})
        QVERIFY(QFile::remove(privateDir + name));
      f.job.Start();
      QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
      QVERIFY2(!Exists(privateDir), "the empty private folder is removed");
      QCOMPARE(ReadAll(outside + "/secret.txt"), QByteArray("do not touch"));
      const QString log = f.log.Html();
      for (const QString& p : {big, tiny, empty, copy})
        QVERIFY2(log.contains(WipedLine(p)), qPrintable(p));
      QVERIFY(log.contains("Sicheres Löschen"));
      QVERIFY(f.session.Status().action.isEmpty());
    }
  }

  void askWipesTheChosenAndKeepsTheRest() {
    Fixture f;
    const QString dir = work_.filePath("ask");
    const QString privateDir = dir + "/priv";
    QDir().mkpath(privateDir);
    const QString a = dir + "/a.txt", b = privateDir + "/b.txt", side = privateDir + "/b.txt~";
    for (const QString& p : {a, b, side}) QVERIFY(WriteAllTo(p, "geheim"));
    f.registry.RegisterExportedFile(a, "a.txt", false);
    f.registry.RegisterExportedFile(b, "b.txt", false);
    f.job.privateFolder = [&] { return privateDir; };
    f.job.wipeSetting = [] { return TriChoice::Ask; };
    // Cancel: nothing is touched, the close counts as done. The file no export wrote is
    // offered as changed.
    f.job.Start();
    QVERIFY(!f.session.State().busy && f.session.State().wipeDone);
    QCOMPARE(f.prompter.wipeOffers, (std::vector<QStringList>{{a, b, side}}));
    QCOMPARE(f.prompter.changedOffers, (std::vector<QStringList>{{side}}));
    for (const QString& p : {a, b, side}) QVERIFY(Exists(p));
    QVERIFY(f.registry.Files().empty());
    // The next close offers all three again; OK with one: the others stay, so does their
    // folder.
    f.prompter.wipeChoices = {QStringList{a}};
    f.job.Start();
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    QCOMPARE(f.prompter.wipeOffers.back(), (QStringList{a, b, side}));
    QVERIFY(!Exists(a));
    QCOMPARE(ReadAll(side), QByteArray("geheim"));
    QCOMPARE(ReadAll(b), QByteArray("geheim"));
    QCOMPARE(f.job.LastErrors(), QStringList{KeptCopyLine(side)});
    // A close later in the run still offers what was kept, marked as before.
    f.prompter.wipeChoices = {QStringList{b, side}};
    f.job.Start();
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    QCOMPARE(f.prompter.wipeOffers.back(), (QStringList{b, side}));
    QCOMPARE(f.prompter.changedOffers.back(), QStringList{side});
    QVERIFY(!Exists(b) && !Exists(side));
    QVERIFY2(!Exists(privateDir), "the private folder goes once it is empty");
    QVERIFY(f.registry.Kept().empty());
  }

  // A copy another program holds open is kept by "automatisch" and said so; "nach
  // Rückfrage" offers it marked as held, and wipes it only when it is chosen. The watcher
  // gives the same answer about the same copy, also for a program that mapped the file
  // and closed its descriptor.
  void copiesHeldByAnotherProgram_data() {
    QTest::addColumn<bool>("ask");
    QTest::addColumn<bool>("chosen");
    QTest::addColumn<QString>("holder");  // a shell command that holds "$1" until input ends
    const QString descriptor = "exec 3<\"$1\" && echo bereit && read x";
    const QString mapping =
        "exec python3 -c 'import mmap, sys\n"
        "f = open(sys.argv[1], \"rb\")\n"
        "m = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)\n"
        "f.close()\n"
        "print(\"bereit\", flush=True)\n"
        "sys.stdin.read()' \"$1\"";
    QTest::newRow("automatisch, Deskriptor") << false << false << descriptor;
    QTest::newRow("automatisch, Abbild ohne Deskriptor") << false << false << mapping;
    QTest::newRow("nach Rückfrage, nicht gewählt") << true << false << descriptor;
    QTest::newRow("nach Rückfrage, gewählt") << true << true << descriptor;
  }

  void copiesHeldByAnotherProgram() {
    QFETCH(bool, ask);
    QFETCH(bool, chosen);
    QFETCH(QString, holder);
    QTemporaryDir dir(work_.filePath("held-XXXXXX"));
    QVERIFY(dir.isValid());
    const QString held = dir.filePath("offen.txt"), free = dir.filePath("frei.txt");
    for (const QString& p : {held, free}) QVERIFY(WriteAllTo(p, "geheim"));
    QProcess viewer;  // a program that keeps the copy open
    viewer.start("sh", {"-c", holder, "viewer", held});
    QVERIFY(viewer.waitForStarted(30000));
    QByteArray said;
    QElapsedTimer waited;
    waited.start();
    while (!said.contains("bereit") && waited.elapsed() < 30000) {
      viewer.waitForReadyRead(100);
      said += viewer.readAllStandardOutput();
    }
    QVERIFY(said.contains("bereit"));
    Fixture f;
    f.registry.RegisterExportedFile(held, "offen.txt", false);
    f.registry.RegisterExportedFile(free, "frei.txt", false);
    // The watcher's answer, and the close's below, about the same two copies.
    QVERIFY(!CanOpenExclusively(held));
    QVERIFY(CanOpenExclusively(free));
    QVERIFY(CopyHeldOpen(f.registry.Files()[0]));
    QVERIFY(!CopyHeldOpen(f.registry.Files()[1]));
    f.job.wipeSetting = [ask] { return ask ? TriChoice::Ask : TriChoice::Automatic; };
    f.prompter.wipeChoices = {chosen ? QStringList{free, held} : QStringList{free}};
    f.job.Start();
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy && f.session.State().wipeDone, 60000);
    viewer.closeWriteChannel();
    QVERIFY(viewer.waitForFinished(30000));
    QVERIFY(!Exists(free));
    if (ask) {
      QCOMPARE(f.prompter.wipeOffers, (std::vector<QStringList>{{free, held}}));
      QCOMPARE(f.prompter.inUseOffers, (std::vector<QStringList>{{held}}));
      QCOMPARE(f.prompter.changedOffers, (std::vector<QStringList>{{}}));
    }
    if (chosen) {
      QVERIFY(!Exists(held));
      QVERIFY(f.job.LastErrors().isEmpty());
    } else {
      QCOMPARE(ReadAll(held), QByteArray("geheim"));
      QCOMPARE(f.job.LastErrors(), QStringList{HeldOpenCopyLine(held)});
    }
  }

  void cancelReportsEveryFileLeft() {
    Fixture f;
    const QString dir = work_.filePath("cancel");
    QDir().mkpath(dir);
    const QString first = dir + "/1.bin", second = dir + "/2.bin";
    QVERIFY(WriteAllTo(first, Pattern(8 * 1024 * 1024, 5)));
    QVERIFY(WriteAllTo(second, "noch da"));
    f.registry.RegisterExportedFile(first, "1", false);
    f.registry.RegisterExportedFile(second, "2", false);
    f.job.wipeSetting = [] { return TriChoice::Automatic; };
    f.session.viewChanged = [&] {
      if (f.session.Status().action.contains("Lösche")) f.session.CancelJob();
    };
    f.job.Start();
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    QVERIFY(!Exists(first));  // the file in hand goes, though not fully overwritten
    QCOMPARE(ReadAll(second), QByteArray("noch da"));
    QCOMPARE(f.job.LastErrors(),
             (QStringList{"Abbruch durch Nutzer", CannotWipeLine(first, "Abbruch durch Nutzer"),
                          CannotWipeLine(second, "Abbruch durch Nutzer")}));
  }

  // The close command: "nie" empties the list and wipes nothing; the others start the job.
  void closeFollowsTheSetting() {
    Fixture f;
    const QString p = work_.filePath("close.txt");
    QVERIFY(WriteAllTo(p, "bleibt"));
    f.registry.RegisterExportedFile(p, "close.txt", false);
    f.session.startWipeJob = [&] { return f.job.Start(); };
    f.session.volumeListsCleared = [&] { f.registry.Clear(); };
    f.session.wipeSetting = [] { return TriChoice::Never; };
    f.session.acUnmountExecute();
    QVERIFY(f.session.State().wipeDone);
    QVERIFY(f.registry.Files().empty());
    QCOMPARE(ReadAll(p), QByteArray("bleibt"));
    f.registry.RegisterExportedFile(p, "close.txt", false);
    f.session.wipeSetting = [] { return TriChoice::Automatic; };
    f.job.wipeSetting = [] { return TriChoice::Automatic; };
    f.session.acUnmountExecute();
    QTRY_VERIFY_WITH_TIMEOUT(f.session.State().wipeDone && !f.session.State().busy, 60000);
    QVERIFY(!Exists(p));
  }

  void wipeFileUtility() {
    const QString dir = work_.filePath("util");
    QDir().mkpath(dir);
    const QString five = dir + "/five", empty = dir + "/empty";
    QVERIFY(WriteAllTo(five, "12345"));
    QVERIFY(WriteAllTo(empty, QByteArray()));
    Held held(five);
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    QVERIFY(WipeFile(five, 1, true, true,
                     [&](uint64_t w, uint64_t t) { progress.emplace_back(w, t); }));
    QCOMPARE(ReadFd(held.fd), QByteArray(5, char(0xC1)));
    QCOMPARE(progress.back(), (std::pair<uint64_t, uint64_t>{5, 5}));
    QVERIFY(WipeFile(empty, 2, true, true, nullptr));
    QVERIFY(!Exists(five) && !Exists(empty));
    QVERIFY(!WipeFile(dir + "/missing", 2, true, true, nullptr));
    QCOMPARE(WipePattern(2), 0x3E);
    QCOMPARE(WipePattern(1), 0xC1);
    QCOMPARE(WipeJobBlockSize(5), 655360u);
    QCOMPARE(WipeJobBlockSize(100), 10u);
    QCOMPARE(WipeJobBlockSize(uint64_t{1} << 30), 1048576u);
  }

  void dualListDialog() {
    TDualListDlg dlg;
    QCOMPARE(dlg.windowTitle(), QString("Auswahldialog"));
    dlg.SetFiles({"/t/b", "/t/a", "/t/c"});
    QVERIFY(dlg.IncludeBtn->isEnabled() && !dlg.ExcludeBtn->isEnabled() &&
            !dlg.ExAllBtn->isEnabled());
    QCOMPARE(dlg.SrcList->item(0)->text(), QString("/t/a"));  // sorted
    dlg.SrcList->item(1)->setSelected(true);
    dlg.IncludeBtnClick();
    QCOMPARE(dlg.Chosen(), QStringList{"/t/b"});
    QVERIFY(dlg.ExcludeBtn->isEnabled());
    dlg.IncAllBtnClick();
    QCOMPARE(dlg.SrcList->count(), 0);
    QVERIFY(!dlg.IncludeBtn->isEnabled() && !dlg.IncAllBtn->isEnabled());
    QCOMPARE(dlg.Chosen().size(), 3);
    dlg.ExcAllBtnClick();
    QVERIFY(dlg.Chosen().isEmpty() && !dlg.ExcludeBtn->isEnabled());
  }

  // A changed copy is red and says so in its line, a held one says that; the marks stay
  // with the line when it moves, and the choice gives the plain paths.
  void dualListDialogMarksChangedAndHeldCopies() {
    TDualListDlg dlg;
    dlg.SetFiles({"/t/a", "/t/b", "/t/c"}, {"/t/a"}, {"/t/a", "/t/b"});
    QCOMPARE(dlg.SrcList->item(0)->text(),
             QString("/t/a (%1, %2)").arg(ChangedMark(), InUseMark()));
    QCOMPARE(dlg.SrcList->item(0)->foreground().color(), QColor(Qt::red));
    QCOMPARE(dlg.SrcList->item(1)->text(), QString("/t/b (%1)").arg(InUseMark()));
    QVERIFY(dlg.SrcList->item(1)->foreground().color() != QColor(Qt::red));
    QCOMPARE(dlg.SrcList->item(2)->text(), QString("/t/c"));
    dlg.SrcList->item(0)->setSelected(true);
    dlg.SrcList->item(1)->setSelected(true);
    dlg.IncludeBtnClick();
    QVERIFY(dlg.DstList->item(0)->text().contains(InUseMark()));
    QStringList chosen = dlg.Chosen();
    chosen.sort();
    QCOMPARE(chosen, (QStringList{"/t/a", "/t/b"}));

    // On screen: a copy's line with its marks shows whole without scrolling sideways; a
    // path too long for the screen gives way in its middle, never its marks.
    const QString copy = "/tmp/vesp-export-Ab12Cd/Zusammenfassung der Besprechung vom Montag.txt";
    const QString deep = "/home/nutzer/" + QString("Unterordner/").repeated(40) + "notiz.txt";
    TDualListDlg shown;
    shown.SetFiles({copy, deep}, {copy, deep}, {copy});
    shown.show();
    QVERIFY(QTest::qWaitForWindowExposed(&shown));
    QListWidget* list = shown.SrcList;
    const QFontMetrics metrics(list->font());
    QTRY_COMPARE(list->horizontalScrollBar()->maximum(), 0);
    for (int i = 0; i < list->count(); ++i) {
      QVERIFY(list->visualItemRect(list->item(i)).width() <= list->viewport()->width());
    }
    QListWidgetItem* first = list->findItems(copy, Qt::MatchStartsWith).value(0);
    QVERIFY(first);
    // Wide enough for a copy's line, unless the screen is narrower.
    const int room = shown.screen()->availableGeometry().width() - 40;
    QVERIFY2(list->visualItemRect(first).width() >= metrics.horizontalAdvance(first->text()) ||
                 shown.width() >= room,
             qPrintable(QString("%1 of %2").arg(shown.width()).arg(room)));
    const QString marks = QString(" (%1, %2)").arg(ChangedMark(), InUseMark());
    const QString elided = ElideWipeLine(metrics, deep, marks, 900);
    QVERIFY(elided.endsWith(marks));
    QVERIFY(elided.startsWith("/home/"));
    QVERIFY(elided.contains(QChar(0x2026)));
    QVERIFY(metrics.horizontalAdvance(elided) <= 900);
    QCOMPARE(ElideWipeLine(metrics, "/t/a", marks, 4000), "/t/a" + marks);

    // Made narrower, the copy's line gives way; wide again, it shows whole, as drawn.
    const QSize wide = shown.size();
    shown.resize(shown.minimumSizeHint().width(), wide.height());
    QTRY_VERIFY(list->visualItemRect(first).width() < metrics.horizontalAdvance(first->text()));
    shown.resize(wide);
    QTRY_VERIFY(list->visualItemRect(first).width() >= metrics.horizontalAdvance(first->text()) ||
                shown.width() >= room);
  }

 private:
  struct Fixture {
    Fixture()
        : engine("/nonexistent/TWLRawEngine.so"),
          session(engine, prompter, log),
          job(session, prompter, log, registry) {}
    ScriptedPrompter prompter;
    LogBook log;
    TExportRegistry registry;
    TTWLFlatEngine engine;
    TBrowserSession session;
    TWipeJob job;
  };
  QTemporaryDir work_;
};

QTEST_MAIN(WipeJobTest)
#include "wipe_job_test.moc"
