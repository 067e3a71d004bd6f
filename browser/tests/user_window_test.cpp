// The browser as a user meets it, through the real window and engine, with a container
// built here that holds hostile names: icons and columns, the program question, a listing
// cut short, a copy the desktop cannot open, a folder swapped for a link during an export,
// the help window, and the window destroyed while a job runs.
#include "browser/testing/WrappedContainer.h"

#include "browser/model/session/FolderView.h"
#include "browser/model/session/ProgramIcon.h"
#include "browser/ui/mainwindow/MainWindow.h"
#include "browser/ui/panes/FolderPane.h"
#include "browser/ui/panes/ListIcons.h"

#include <QAction>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using namespace vesp::browser;
using vesp::browser::testing::ScriptedPrompter;
using vesp::browser::testing::Bin;
using vesp::browser::testing::Run;

namespace {

// mtools refuses the characters a crafted directory entry can still hold; the names are
// made with stand-ins, which are then patched into the long-name entries of the image.
const QList<QPair<QChar, QChar>> kStandIns = {
    {QChar(0x2591), u'<'}, {QChar(0x2592), u'>'}, {QChar(0x2593), u' '}, {QChar(0x2594), u'.'}};

QString WithStandIns(QString name) {
  for (const auto& [standIn, real] : kStandIns) {
    if (real == u'<' || real == u'>') name.replace(real, standIn);
  }
  return name;
}

bool PatchStandIns(const QString& image) {
  QFile f(image);
  if (!f.open(QIODevice::ReadWrite)) return false;
  QByteArray bytes = f.readAll();
  for (const auto& [standIn, real] : kStandIns) {
    const char from[2] = {char(standIn.unicode() & 0xff), char(standIn.unicode() >> 8)};
    const char to[2] = {char(real.unicode()), 0};
    bytes.replace(QByteArray(from, 2), QByteArray(to, 2));
  }
  f.seek(0);
  return f.write(bytes) == bytes.size();
}

const QString kMarkup = QStringLiteral("<u>BIG<img src=x><font color=red>x.dat");

// Cuts every listing short after three entries, as a read error in the middle of a folder
// would: the find record ends with a failed status.
PFN_TWLFindNext gRealFindNext = nullptr;
int gFindNextCalls = 0;
void FailingFindNext(TWLFindData* find) {
  if (++gFindNextCalls >= 3) {
    find->status = 5;
    return;
  }
  gRealFindNext(find);
}

// Swaps the export's folder for a link when the overwrite question comes.
class SwappingPrompter : public ScriptedPrompter {
 public:
  QString target, outside;
  MessageAnswer ShowMessage(const MessageRequest& request) override {
    if (request.caption == QStringLiteral("Auswahl") && !target.isEmpty()) {
      QDir(target).rename("Ordner", "Ordner.moved");
      QFile::link(outside, target + "/Ordner");
      target.clear();
      messages.push_back(request);
      return MessageAnswer::Yes;
    }
    return ScriptedPrompter::ShowMessage(request);
  }
};

}  // namespace

class UserWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    for (const QString& need :
         {Bin() + "TWLRawEngine.so", Bin() + "util.so", Bin() + "twl_make_container"}) {
      if (!QFileInfo::exists(need)) QSKIP(qPrintable("needs " + need));
    }
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd"}) {
      if (QStandardPaths::findExecutable(tool).isEmpty())
        QSKIP(qPrintable(QString("needs ") + tool));
    }
    QVERIFY(work_.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(work_.path()));
    const QString image = work_.filePath("plain.img");
    QVERIFY(Run("mkfs.fat", {"-C", "-F", "16", "-n", "NUTZER", image, "16384"}));
    auto file = [&](const QString& name, const QByteArray& content) {
      const QString path = work_.filePath("src/" + name);
      QDir().mkpath(QFileInfo(path).path());
      QFile f(path);
      f.open(QIODevice::WriteOnly);
      f.write(content);
      return path;
    };
    const QByteArray text(1500, 'n');
    QStringList root;
    for (const char* name : {"notiz.txt", "bild.png", "brief.pdf", "archiv.zip", "werkzeug.exe"}) {
      root << file(name, text);
    }
    QVERIFY(Run("mcopy", QStringList{"-i", image} + root + QStringList{"::"}));
    const QList<QPair<QString, QByteArray>> odd = {
        {WithStandIns(kMarkup), text},
        {QString("readme.desktop") + QChar(0x2593), "[Desktop Entry]\n"},
        {QString("x.desktop") + QChar(0x2594), "[Desktop Entry]\n"},
        {"ELFDATEI", QByteArray("\x7f"
                                "ELF\x02\x01\x01",
                                7)},
        {"SKRIPT", "#!/bin/sh\necho\n"},
        {"TEXTDATEI", "nur Text\n"}};
    for (const auto& [name, content] : odd) {
      QVERIFY(Run("mcopy", {"-i", image, file("odd", content), "::" + name}));
    }
    QByteArray big(3 * 1024 * 1024, 'b');
    QVERIFY(Run("mcopy", {"-i", image, file("gross.bin", big), "::gross.bin"}));
    QVERIFY(Run("mmd", {"-i", image, "::Ordner"}));
    QVERIFY(Run("mmd", {"-i", image, "::Ordner/Unter"}));
    QVERIFY(Run("mcopy", {"-i", image, file("a.txt", "a"), "::Ordner/a.txt"}));
    QVERIFY(Run("mcopy", {"-i", image, file("b.txt", "b"), "::Ordner/Unter/b.txt"}));
    QVERIFY(PatchStandIns(image));
    container_ = work_.filePath("Nutzer.twly");
    QVERIFY(
        Run(Bin() + "twl_make_container", {"make", image, container_, "--password", "Geheim€1"}));
  }

  void iconsColumnsAndHostileNames() {
    ScriptedPrompter prompter;
    std::unique_ptr<TfmVBMain> w = OpenWindow(prompter);
    QVERIFY(w);
    TFolderPane& pane = *w->FolderPane();
    QTreeWidget* list = w->rightList;

    // Names from the container are shown as they stand, never as markup.
    QTreeWidgetItem* markup = RowOf(*w, kMarkup);
    QVERIFY(markup);
    QCOMPARE(markup->text(0), kMarkup.chopped(4));
    QVERIFY(RowOf(*w, "readme.desktop "));
    QVERIFY(RowOf(*w, "x.desktop."));

    // Distinct desktop icons for text, image, PDF, archive and program files.
    QStringList iconNames;
    for (const char* name : {"notiz.txt", "bild.png", "brief.pdf", "archiv.zip", "werkzeug.exe"}) {
      QTreeWidgetItem* row = RowOf(*w, name);
      QVERIFY(row);
      const QString iconName = row->icon(0).name();
      QVERIFY2(!iconName.isEmpty(), name);
      iconNames << iconName;
    }
    QCOMPARE(QSet<QString>(iconNames.begin(), iconNames.end()).size(), iconNames.size());

    // Columns fit what they show; the sort column carries Qt's indicator.
    const QFontMetrics fm(list->font());
    for (int c = 0; c < list->columnCount(); ++c) {
      int widest = fm.horizontalAdvance(list->headerItem()->text(c));
      for (int i = 0; i < list->topLevelItemCount(); ++i) {
        widest = std::max(widest, fm.horizontalAdvance(list->topLevelItem(i)->text(c)));
      }
      QVERIFY2(list->columnWidth(c) >= widest, qPrintable(list->headerItem()->text(c)));
    }
    QHeaderView* header = list->header();
    QVERIFY(header->isSortIndicatorShown());
    QCOMPARE(header->sortIndicatorSection(), 0);
    QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
    header->sectionClicked(3);
    QCOMPARE(header->sortIndicatorSection(), 3);
    QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
    header->sectionClicked(3);
    QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
    header->sectionClicked(0);
    QCOMPARE(header->sortIndicatorSection(), 0);

    // The question before opening: by the extension the desktop will see, and by content
    // for names without one.
    int opened = 0;
    pane.View().openFile = [&](const TFatItem&) { ++opened; };
    const QList<QPair<QString, bool>> asks = {{"readme.desktop ", true}, {"x.desktop.", true},
                                              {"ELFDATEI", true},        {"SKRIPT", true},
                                              {"TEXTDATEI", false},      {"notiz.txt", false}};
    for (const auto& [name, asked] : asks) {
      prompter.messages.clear();
      prompter.messageAnswers = {MessageAnswer::No};
      const int before = opened;
      emit list->itemDoubleClicked(RowOf(*w, name), 0);
      QCOMPARE(prompter.messages.size(), size_t(asked ? 1 : 0));
      if (asked) QCOMPARE(prompter.messages[0].text, ExecutableOpenQuestion(name));
      QCOMPARE(opened, before + (asked ? 0 : 1));
    }

    // The file panel shows a name as plain text, also while an export of it runs.
    QLabel* panel = w->statusPanels[4];
    QCOMPARE(panel->textFormat(), Qt::PlainText);
    for (int i = 0; i < list->topLevelItemCount(); ++i) list->topLevelItem(i)->setSelected(false);
    markup = RowOf(*w, kMarkup);  // the rows were drawn anew by the header clicks
    QVERIFY(markup);
    markup->setSelected(true);
    prompter.folders = {work_.filePath("markup-out")};
    QStringList shownInPanel;
    auto refresh = w->Session()->viewChanged;
    w->Session()->viewChanged = [&] {
      refresh();
      shownInPanel << panel->text();
    };
    w->alMainUpdate();
    QVERIFY(w->Action("acExportMulti")->isEnabled());
    w->Action("acExportMulti")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!w->Session()->State().busy, 60000);
    w->Session()->viewChanged = refresh;
    QVERIFY2(shownInPanel.join(QChar(0x7c)).contains(kMarkup),
             qPrintable(shownInPanel.join(QChar(0x7c))));
    QCOMPARE(panel->textFormat(), Qt::PlainText);
    QVERIFY(QFileInfo::exists(work_.filePath("markup-out/") + kMarkup));
    QTRY_VERIFY(w->Logbuch->toPlainText().contains(kMarkup));
    QVERIFY(!w->Logbuch->toHtml().contains("<img"));
    w->Action("acUnmount")->trigger();
  }

  // A crafted program costs at most its own share of reads, a listing of many programs
  // at most the listing's: the list never waits long for icons.
  void programIconReadsAreBounded() {
    TListIcons icons;
    int calls = 0;
    uint32_t consumed = 0;
    icons.readProgramIcon = [&](const QString&, uint32_t* readsLeft) {
      ++calls;
      consumed += *readsLeft;  // a file that uses every read it is given
      *readsLeft = 0;
      return std::vector<uint8_t>();
    };
    icons.StartListing();
    for (int i = 0; i < 40; ++i) {
      TFatItem item;
      item.name = QString("p%1.exe").arg(i);
      item.extension = "exe";
      icons.GetItemImageIndex(item);
    }
    QVERIFY(consumed <= TListIcons::kListingIconReads);
    QCOMPARE(calls, int(TListIcons::kListingIconReads / kProgramIconReads));
    // The next listing reads the programs it did not reach, within its own budget.
    icons.StartListing();
    for (int i = 0; i < 40; ++i) {
      TFatItem item;
      item.name = QString("p%1.exe").arg(i);
      item.extension = "exe";
      icons.GetItemImageIndex(item);
    }
    QCOMPARE(calls, 2 * int(TListIcons::kListingIconReads / kProgramIconReads));
  }

  void listingCutShortIsReported() {
    TTWLFlatEngine engine((Bin() + "TWLRawEngine.so").toStdString());
    QVERIFY(engine.IsLoaded());
    ScriptedPrompter prompter;
    LogBook log;
    TBrowserSession session(engine, prompter, log);
    prompter.files = {container_};
    prompter.passwords = {QString::fromUtf8("Geheim€1")};
    session.acOpenLocalExecute();
    QVERIFY(session.State().volumeOpen);
    TFolderView& view = session.View();
    const size_t whole = view.items.size();
    QVERIFY(whole > 5);
    QVERIFY(!log.Html().contains("nicht vollständig gelesen"));

    gRealFindNext = engine.TWLFindNext;
    gFindNextCalls = 0;
    engine.TWLFindNext = &FailingFindNext;
    view.FillFileList();
    engine.TWLFindNext = gRealFindNext;
    QCOMPARE(view.items.size(), size_t(3));  // what it could list stays
    QVERIFY(log.Html().contains("nicht vollständig gelesen"));
    QCOMPARE(session.Status().action, QString("Fehler"));
    QVERIFY(session.Status().detail.contains("nicht vollständig gelesen"));
    session.acUnmountExecute();
  }

  // A container cut short behind the first part of a large folder, through the real
  // engine: once the engine ends such a listing with a failed status, the browser reports
  // it and keeps what it could list.
  void truncatedContainerListingIsReported() {
    const QString image = work_.filePath("cut.img");
    QVERIFY(Run("mkfs.fat", {"-C", "-F", "16", "-n", "KURZ", image, "16384"}));
    QVERIFY(Run("mmd", {"-i", image, "::Gross"}));
    QStringList sources;
    for (int i = 0; i < 400; ++i) {
      const QString path =
          work_.filePath(QString("cut/Datei mit langem Namen %1.txt").arg(i, 3, 10, QChar('0')));
      QDir().mkpath(QFileInfo(path).path());
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("x");
      sources << path;
    }
    QVERIFY(Run("mcopy", QStringList{"-i", image} + sources + QStringList{"::Gross"}));
    QFile img(image);
    QVERIFY(img.open(QIODevice::ReadOnly));
    const QByteArray boot = img.read(512);
    img.close();
    auto u16 = [&](int at) { return int(uchar(boot[at])) | (int(uchar(boot[at + 1])) << 8); };
    const int bytesPerSector = u16(11), sectorsPerCluster = uchar(boot[13]);
    const int dataStart =
        u16(14) + uchar(boot[16]) * u16(22) + (u16(17) * 32 + bytesPerSector - 1) / bytesPerSector;
    const QString container = work_.filePath("Kurz.twly");
    QVERIFY(testing::WrapImage(image, container, {.password = "k"}));
    // Keep the header, the tables and the first 200 clusters: the folder's later
    // clusters lie beyond the end.
    const qint64 keep =
        5632 + qint64(dataStart) * bytesPerSector + 200LL * sectorsPerCluster * bytesPerSector;
    QVERIFY(QFile::resize(container, keep));

    TTWLFlatEngine engine((Bin() + "TWLRawEngine.so").toStdString());
    QVERIFY(engine.IsLoaded());
    ScriptedPrompter prompter;
    LogBook log;
    TBrowserSession session(engine, prompter, log);
    prompter.files = {container};
    prompter.passwords = {QString("k")};
    session.acOpenLocalExecute();
    QVERIFY2(session.State().volumeOpen, "a container cut short opens, read-only");
    TFolderView& view = session.View();
    view.SetBrowseLocation("Gross", "*", false, false);
    view.FillFileList();
    const size_t listed = view.items.size();
    const bool reported = log.Html().contains("nicht vollständig gelesen");
    const QString actionPanel = session.Status().action, filePanel = session.Status().detail;
    session.acUnmountExecute();
    QVERIFY(listed > 1 && listed < 402);  // "..", then part of the 400 files
    QVERIFY2(reported, "a listing cut by a read error is reported as incomplete");
    QCOMPARE(actionPanel, QString("Fehler"));
    QVERIFY(filePanel.contains("Gross"));
  }

  void aCopyTheDesktopCannotOpenIsLogged() {
    // An opener that knows no program for the type, as xdg-open reports it.
    const QString tools = work_.filePath("tools");
    QDir().mkpath(tools);
    QFile opener(tools + "/xdg-open");
    QVERIFY(opener.open(QIODevice::WriteOnly));
    opener.write("#!/bin/sh\nexit 3\n");
    opener.close();
    opener.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(tools) + ":" + path);
    ScriptedPrompter prompter;
    std::unique_ptr<TfmVBMain> w = OpenWindow(prompter);
    QVERIFY(w);
    emit w->rightList->itemDoubleClicked(RowOf(*w, "notiz.txt"), 0);
    QTRY_VERIFY_WITH_TIMEOUT(
        w->Logbuch->toPlainText().contains("konnte aber nicht geöffnet werden"), 30000);
    qputenv("PATH", path);
    QCOMPARE(w->ExportedFiles().Files().size(), size_t(1));  // still wiped at close
    QVERIFY(QFileInfo::exists(w->ExportedFiles().Files()[0].LocalPath));
    w->Action("acUnmount")->trigger();
  }

  void aFolderSwappedForALinkDuringAnExportWritesNothingOutside() {
    SwappingPrompter prompter;
    std::unique_ptr<TfmVBMain> w = OpenWindow(prompter);
    QVERIFY(w);
    const QString target = work_.filePath("swap-target"), outside = work_.filePath("swap-outside");
    QVERIFY(QDir().mkpath(target + "/Ordner"));
    QVERIFY(QDir().mkpath(outside));
    QFile existing(target + "/Ordner/a.txt");
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.close();
    prompter.target = target;
    prompter.outside = outside;
    prompter.folders = {target};
    for (int i = 0; i < w->rightList->topLevelItemCount(); ++i)
      w->rightList->topLevelItem(i)->setSelected(false);
    RowOf(*w, "Ordner")->setSelected(true);
    w->Action("acExportMulti")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!w->Session()->State().busy, 60000);
    QVERIFY(prompter.target.isEmpty());  // the question came and the swap happened
    QVERIFY(QFileInfo(target + "/Ordner").isSymLink());
    QVERIFY(
        QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    QTRY_VERIFY(w->Logbuch->toPlainText().contains("Fehler"));
    w->Action("acUnmount")->trigger();
  }

  void helpWindowBelongsToTheMainWindow() {
    ScriptedPrompter prompter;
    std::unique_ptr<TfmVBMain> w = OpenWindow(prompter, false);
    QVERIFY(w);
    w->show();
    w->Action("acHilfe")->trigger();
    QWidget* help = w->HelpWindow();
    QVERIFY(help);
    QCOMPARE(help->parentWidget(), w.get());
    QVERIFY(help->isWindow());
    const QScreen* screen = w->screen();
    QVERIFY(screen);
    QVERIFY(screen->availableGeometry().contains(help->geometry()));
    w->close();
    QTRY_VERIFY_WITH_TIMEOUT(w->HelpWindow() == nullptr, 10000);
  }

  void destroyingTheWindowWhileAnExportRuns() {
    ScriptedPrompter prompter;
    std::unique_ptr<TfmVBMain> w = OpenWindow(prompter);
    QVERIFY(w);
    for (int i = 0; i < w->rightList->topLevelItemCount(); ++i)
      w->rightList->topLevelItem(i)->setSelected(false);
    RowOf(*w, "gross.bin")->setSelected(true);
    prompter.folders = {work_.filePath("big-out")};
    w->Action("acExportMulti")->trigger();
    QVERIFY(w->ExportJobs()->Running());
    w.reset();  // the job goes first, then the session that closes the volume
    // The stopped copy was wiped, or is whole when it got to the end first.
    const QFileInfo out(work_.filePath("big-out/gross.bin"));
    QVERIFY2(!out.exists() || out.size() == 3 * 1024 * 1024,
             qPrintable(QString::number(out.size())));
    // The volume was closed: its lock is gone and the container opens again.
    std::unique_ptr<TfmVBMain> again = OpenWindow(prompter);
    QVERIFY(again);
    again->Action("acUnmount")->trigger();
  }

 private:
  std::unique_ptr<TfmVBMain> OpenWindow(ScriptedPrompter& prompter, bool open = true) {
    StartupOptions options;
    options.programFile = Bin() + "TWLZuvo";
    options.appDataDir = work_.filePath("config");
    QDir().mkpath(options.appDataDir);
    auto w = std::make_unique<TfmVBMain>(prompter, options);
    if (w->StartupFailed()) return nullptr;
    if (!open) return w;
    prompter.messages.clear();
    prompter.files = {container_};
    prompter.passwords = {QString::fromUtf8("Geheim€1")};
    w->Action("acOpenLocal")->trigger();
    if (!w->Session()->State().volumeOpen) {
      qWarning() << prompter.MessageTexts();
      return nullptr;
    }
    return w;
  }

  static QTreeWidgetItem* RowOf(TfmVBMain& w, const QString& name) {
    const auto& items = w.FolderPane()->View().items;
    for (int i = 0; i < w.rightList->topLevelItemCount(); ++i) {
      QTreeWidgetItem* row = w.rightList->topLevelItem(i);
      const size_t index = row->data(0, Qt::UserRole).toULongLong();
      if (index < items.size() && items[index].name == name) return row;
    }
    return nullptr;
  }

  QTemporaryDir work_;
  QString container_;
};

QTEST_MAIN(UserWindowTest)
#include "user_window_test.moc"
