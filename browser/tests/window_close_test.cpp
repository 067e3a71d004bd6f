// The close of the main window and of the container while an editor (a second process)
// still holds an opened copy that it changed: whatever the answer to the re-import question
// and however the close started, the wipe list shows the copy as held open, and as changed
// when its change did not reach the container; "Abbrechen" keeps the window and the
// container open.
#include "browser/testing/HelperProcess.h"
#include "browser/testing/WrappedContainer.h"

#include "browser/model/transfers/FileWatcher.h"
#include "browser/model/transfers/WipeJob.h"
#include "browser/ui/mainwindow/MainWindow.h"
#include "browser/ui/panes/FolderPane.h"

#include <QAction>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <optional>

using namespace vesp::browser;
using vesp::browser::testing::ScriptedPrompter;
using vesp::browser::testing::Bin;

namespace {

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

bool SetMtime(const QString& path, time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

const QByteArray kContent = "Inhalt der Notiz\n";
const QByteArray kChange = "Zeile des Editors\n";

enum class CloseBy { Window, Command };

// What the close shows of a copy: in the dialog ("nach Rückfrage") or in the log
// ("automatisch": wiped, or kept with its line).
enum class Shown { Nothing, Plain, Changed, Held, ChangedHeld };
// The answer in the wipe dialog.
enum class Pick { Cancel, None, All };

// One thing the user or the editor does.
struct Step {
  enum Kind {
    Open,        // opens the container
    OpenOther,   // opens a second container (of the same contents)
    Edit,        // double-click on notiz.txt: the editor appends a line and keeps the file
    SaveAgain,   // the editor, still holding the copy, appends one more line
    LetGo,       // the editor closes the file
    SaveBeside,  // the editor saves a second file into the copy's folder
    Tick,        // the watcher looks; `answer` to its question
    Close,       // "Schließen": `answer` to the re-import question, `pick` in the dialog
  } kind;
  MessageAnswer answer = MessageAnswer::No;
  Pick pick = Pick::None;
  bool asked = true;           // Tick and Close: the re-import question comes
  Shown shown = Shown::Plain;  // Close: what it shows of the copy
};

Step Open() { return {Step::Open}; }
Step OpenOther() { return {Step::OpenOther}; }
Step Edit() { return {Step::Edit}; }
Step SaveAgain() { return {Step::SaveAgain}; }
Step LetGo() { return {Step::LetGo}; }
Step SaveBeside() { return {Step::SaveBeside}; }
Step Tick(MessageAnswer a) { return {Step::Tick, a}; }
// A look of the watcher that takes a change back without asking (Reimport "automatisch").
Step TickUnasked() { return {Step::Tick, MessageAnswer::Ok, Pick::None, false}; }
Step Close(std::optional<MessageAnswer> a, Pick pick, Shown shown) {
  return {Step::Close, a.value_or(MessageAnswer::No), pick, a.has_value(), shown};
}

struct Script {
  std::vector<Step> steps;
  int taken = 0;    // lines of the editor that reached the container
  int onDisk = -1;  // lines of the editor in the copy left on disk; -1: wiped
};

// A main window over a copy of the test container, with the settings a test names; the
// desktop's opener starts, for each copy it opens, an editor that appends a line and
// holds the file until its input ends.
struct EditorWindow {
  QTemporaryDir dir;
  ScriptedPrompter prompter;
  std::unique_ptr<TfmVBMain> w;
  std::vector<std::unique_ptr<QProcess>> editors;
  QStringList opened;  // the copies the opener was asked to open, in order

  EditorWindow(const QString& parent, int reimport, int wipe) : dir(parent + "/win-XXXXXX") {
    const QString config = dir.filePath("config/Tarnwillow Vesp Zuvo/VespZuvo.xml");
    QDir().mkpath(QFileInfo(config).path());
    QFile settings(config);
    if (settings.open(QIODevice::WriteOnly)) {
      settings.write(QString(R"(<VespZuvo FirstStart="false" Reimport="%1" Delete="%2"/>)")
                         .arg(reimport)
                         .arg(wipe)
                         .toUtf8());
    }
    settings.close();
    StartupOptions options;
    options.programFile = testing::Bin() + "TWLZuvo";
    options.appDataDir = dir.filePath("config");
    w = std::make_unique<TfmVBMain>(prompter, options);
    w->ExportedFiles().openFile = [this](const QString& path) {
      opened << path;
      auto& editor = editors.emplace_back(std::make_unique<QProcess>());
      editor->start("sh",
                    {"-c", "exec 3>>\"$1\" && printf '%s' \"$2\" >&3 && echo bereit && read x",
                     "editor", path, QString::fromLatin1(kChange)});
      return true;
    };
  }
  ~EditorWindow() {
    for (auto& e : editors) testing::EndHelper(*e);
  }
  // A container of the test's contents under a name of its own.
  QString Container(const QString& from, const QString& name) {
    const QString path = dir.filePath(name);
    return QFile::copy(from, path) ? path : QString();
  }
  bool Open(const QString& container) {
    prompter.files = {container};
    prompter.passwords = {QString::fromLatin1(testing::kTestPassword)};
    w->Action("acOpenLocal")->trigger();
    return w->Session()->State().volumeOpen;
  }
  // A double-click on notiz.txt; true when an editor holds the copy it opened.
  bool Edit() {
    QTreeWidgetItem* row = nullptr;
    for (int i = 0; i < w->rightList->topLevelItemCount(); ++i) {
      if (w->rightList->topLevelItem(i)->text(0) == "notiz") row = w->rightList->topLevelItem(i);
    }
    if (!row) return false;
    const qsizetype before = editors.size();
    emit w->rightList->itemDoubleClicked(row, 0);
    if (!QTest::qWaitFor([&] { return qsizetype(editors.size()) > before; }, 60000)) return false;
    QProcess& editor = *editors.back();
    QByteArray said;
    return QTest::qWaitFor(
        [&] { return (said += editor.readAllStandardOutput()).contains("bereit"); }, 60000);
  }
  void LetGo(QProcess& editor) {
    editor.closeWriteChannel();
    editor.waitForFinished(testing::kHelperWaitMs);
  }
  bool Close() {
    w->Action("acUnmount")->trigger();
    return QTest::qWaitFor(
        [&] { return !w->Session()->State().volumeOpen && w->Session()->State().wipeDone; }, 60000);
  }
};

enum class AtQuit { Open, ClosedHeld, ClosedLetGo };

}  // namespace

Q_DECLARE_METATYPE(AtQuit)
Q_DECLARE_METATYPE(CloseBy)
Q_DECLARE_METATYPE(vesp::browser::MessageAnswer)
Q_DECLARE_METATYPE(Script)
Q_DECLARE_METATYPE(vesp::browser::TriChoice)

class WindowCloseTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    if (!QFileInfo::exists(Bin() + "TWLRawEngine.so")) QSKIP("needs the raw engine");
    if (!testing::HaveTools({"mkfs.fat", "mcopy", "mtype", "sh"})) QSKIP("needs mtools and sh");
    QVERIFY(work_.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(work_.path()));
    const QString image = work_.filePath("plain.img");
    QVERIFY(testing::Run("mkfs.fat", {"-C", "-n", "SCHLUSS", image, "2048"}));
    QFile text(work_.filePath("notiz.txt"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write(kContent);
    text.close();
    QVERIFY(testing::Run("mcopy", {"-i", image, text.fileName(), "::notiz.txt"}));
    container_ = work_.filePath("Vorlage.twly");
    QVERIFY(testing::WrapImage(image, container_));
  }

  void heldChangedCopyAtTheClose_data() {
    QTest::addColumn<MessageAnswer>("answer");
    QTest::addColumn<CloseBy>("by");
    QTest::newRow("Ja, Fenster") << MessageAnswer::Yes << CloseBy::Window;
    QTest::newRow("Ja, Schließen") << MessageAnswer::Yes << CloseBy::Command;
    QTest::newRow("Nein, Fenster") << MessageAnswer::No << CloseBy::Window;
    QTest::newRow("Nein, Schließen") << MessageAnswer::No << CloseBy::Command;
    QTest::newRow("Abbrechen, Fenster") << MessageAnswer::Cancel << CloseBy::Window;
    QTest::newRow("Abbrechen, Schließen") << MessageAnswer::Cancel << CloseBy::Command;
  }

  void heldChangedCopyAtTheClose() {
    QFETCH(MessageAnswer, answer);
    QFETCH(CloseBy, by);
    QTemporaryDir dir(work_.filePath("row-XXXXXX"));
    QVERIFY(dir.isValid());
    const QString container = dir.filePath("Tresor.twly");
    QVERIFY(QFile::copy(container_, container));
    // Both questions asked: the re-import and the choice of copies to wipe.
    const QString config = dir.filePath("config/Tarnwillow Vesp Zuvo/VespZuvo.xml");
    QVERIFY(QDir().mkpath(QFileInfo(config).path()));
    QFile settings(config);
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write(R"(<VespZuvo FirstStart="false" Reimport="1" Delete="1"/>)");
    settings.close();

    ScriptedPrompter prompter;
    StartupOptions options;
    options.programFile = Bin() + "TWLZuvo";
    options.appDataDir = dir.filePath("config");
    TfmVBMain w(prompter, options);
    QVERIFY(!w.StartupFailed());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    prompter.files = {container};
    prompter.passwords = {QString::fromLatin1(testing::kTestPassword)};
    w.Action("acOpenLocal")->trigger();
    QVERIFY2(w.Session()->State().volumeOpen, qPrintable(prompter.MessageTexts().join('|')));

    // The desktop's opener starts an editor that keeps the copy open and writes into it.
    QProcess editor;
    QString copy;
    w.ExportedFiles().openFile = [&](const QString& path) {
      copy = path;
      editor.start("sh", {"-c", "exec 3>>\"$1\" && printf '%s' \"$2\" >&3 && echo bereit && read x",
                          "editor", path, QString::fromLatin1(kChange)});
      return true;
    };
    QTreeWidgetItem* row = nullptr;
    for (int i = 0; i < w.rightList->topLevelItemCount(); ++i) {
      if (w.rightList->topLevelItem(i)->text(0) == "notiz") row = w.rightList->topLevelItem(i);
    }
    QVERIFY(row);
    emit w.rightList->itemDoubleClicked(row, 0);
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT(editor.state() == QProcess::Running &&
                                 (said += editor.readAllStandardOutput()).contains("bereit"),
                             60000);
    const QByteArray changed = kContent + kChange;
    QCOMPARE(ReadAll(copy), changed);
    // Later than anything the watcher saw, whatever the clock's resolution.
    QVERIFY(SetMtime(copy, time(nullptr) + 5));
    w.FileWatcher()->Tick();  // a look while the editor holds the copy leaves it alone
    QVERIFY(prompter.messages.empty());

    prompter.messageAnswers = {answer};
    prompter.wipeChoices = {QStringList{}};
    if (by == CloseBy::Window) {
      w.close();
    } else {
      w.Action("acUnmount")->trigger();
    }
    QTRY_VERIFY_WITH_TIMEOUT(!prompter.messages.empty(), 30000);
    QCOMPARE(prompter.messages.front().text, ReimportQuestion("notiz.txt"));

    if (answer == MessageAnswer::Cancel) {
      // The close's check ran to its end in the turn of the event loop that asked.
      QCoreApplication::processEvents();
      QVERIFY(w.isVisible());
      QVERIFY(w.Session()->State().volumeOpen);
      QVERIFY(prompter.wipeOffers.empty());
      QCOMPARE(ReadAll(copy), changed);
      // The editor lets go; the change is still pending: the next close asks again, and
      // after "Nein" offers the copy as changed, no longer held.
      editor.closeWriteChannel();
      QVERIFY(editor.waitForFinished(30000));
      prompter.messages.clear();
      prompter.messageAnswers = {MessageAnswer::No};
      w.Action("acUnmount")->trigger();
      QTRY_VERIFY_WITH_TIMEOUT(!w.Session()->State().volumeOpen && w.Session()->State().wipeDone,
                               60000);
      QCOMPARE(prompter.MessageTexts(), QStringList{ReimportQuestion("notiz.txt")});
      QCOMPARE(prompter.wipeOffers, (std::vector<QStringList>{{copy}}));
      QCOMPARE(prompter.changedOffers, (std::vector<QStringList>{{copy}}));
      QCOMPARE(prompter.inUseOffers, (std::vector<QStringList>{{}}));
      QCOMPARE(ReadAll(copy), changed);
      w.close();
      QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 30000);
      return;
    }

    if (by == CloseBy::Window) {
      QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 60000);
    } else {
      QTRY_VERIFY_WITH_TIMEOUT(!w.Session()->State().volumeOpen && w.Session()->State().wipeDone,
                               60000);
    }
    QCOMPARE(prompter.wipeOffers, (std::vector<QStringList>{{copy}}));
    QCOMPARE(prompter.inUseOffers, (std::vector<QStringList>{{copy}}));
    const QStringList changedOffer =
        answer == MessageAnswer::No ? QStringList{copy} : QStringList{};
    QCOMPARE(prompter.changedOffers, (std::vector<QStringList>{changedOffer}));
    // Not chosen: the editor's file is still there, with its change.
    QCOMPARE(ReadAll(copy), changed);
    editor.closeWriteChannel();
    QVERIFY(editor.waitForFinished(30000));
    if (answer == MessageAnswer::Yes) {
      // The change reached the container.
      ScriptedPrompter again;
      StartupOptions other = options;
      TfmVBMain second(again, other);
      QVERIFY(!second.StartupFailed());
      again.files = {container};
      again.passwords = {QString::fromLatin1(testing::kTestPassword)};
      second.Action("acOpenLocal")->trigger();
      QVERIFY(second.Session()->State().volumeOpen);
      const auto& items = second.FolderPane()->View().items;
      bool found = false;
      for (const TFatItem& item : items) {
        if (item.name == "notiz.txt") found = item.size == uint32_t(changed.size());
      }
      QVERIFY(found);
      second.Action("acUnmount")->trigger();
    }
    if (w.isVisible()) {
      w.close();
      QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 30000);
    }
  }

  // Each row: what the user answers at each question, whether the editor holds the copy
  // at the close, and what a later close (of the same container, opened again) does with
  // a copy that was kept. After each close the dialog or the log shows the copy as it is;
  // at the end the container holds what was taken back and the disk what was kept.
  void keptCopiesOverSeveralCloses_data() {
    QTest::addColumn<TriChoice>("wipe");
    QTest::addColumn<TriChoice>("reimport");
    QTest::addColumn<Script>("script");
    using A = MessageAnswer;
    const auto no = std::optional<A>(A::No), yes = std::optional<A>(A::Yes),
               cancel = std::optional<A>(A::Cancel), none = std::optional<A>();
    for (const TriChoice wipe : {TriChoice::Ask, TriChoice::Automatic}) {
      const bool ask = wipe == TriChoice::Ask;
      const char* w = ask ? "nach Rückfrage" : "automatisch";
      // "Nein" while the editor holds the copy, the copy kept; the editor lets go, the
      // container opened again and closed: the copy is still shown as changed and kept.
      QTest::addRow("%s: Nein, gehalten, Abbrechen; erneut öffnen und schließen", w)
          << wipe << TriChoice::Ask
          << Script{{Open(), Edit(), Close(no, Pick::Cancel, Shown::ChangedHeld), LetGo(), Open(),
                     Close(none, Pick::None, Shown::Changed), Open(),
                     Close(none, Pick::Cancel, Shown::Changed)},
                    0,
                    1};
      // "Abbrechen" at the re-import question keeps everything as it was: the close after
      // the editor let go asks again, and "Ja" takes the change back.
      QTest::addRow("%s: Abbrechen, gehalten; erneut schließen, Ja", w)
          << wipe << TriChoice::Ask
          << Script{{Open(), Edit(), Close(cancel, Pick::None, Shown::Nothing), LetGo(),
                     Close(yes, Pick::All, Shown::Plain)},
                    1,
                    -1};
      // "Nein" during the session marks the copy as "Nein" at the close does.
      QTest::addRow("%s: Nein in der Sitzung, losgelassen", w)
          << wipe << TriChoice::Ask
          << Script{{Open(), Edit(), LetGo(), Tick(A::No), Close(none, Pick::None, Shown::Changed),
                     Open(), Close(none, Pick::None, Shown::Changed)},
                    0,
                    1};
      // A kept copy opened again opens as it stands; its next save is offered again.
      QTest::addRow("%s: behalten, wieder geöffnet, Ja", w)
          << wipe << TriChoice::Ask
          << Script{{Open(), Edit(), LetGo(), Close(no, Pick::None, Shown::Changed), Open(), Edit(),
                     LetGo(), Tick(A::Yes), Close(none, Pick::All, Shown::Plain)},
                    2,
                    -1};
      // "Ja" while the editor holds the copy: taken back, kept while held, wiped at a
      // later close once the editor let go.
      QTest::addRow("%s: Ja, gehalten; losgelassen, erneut öffnen und schließen", w)
          << wipe << TriChoice::Ask
          << Script{{Open(), Edit(), Close(yes, Pick::None, Shown::Held), LetGo(), Open(),
                     Close(none, Pick::All, Shown::Plain)},
                    1,
                    -1};
      // A second file the editor saved beside the copy is never wiped unseen.
      QTest::addRow("%s: zweite Datei neben der Kopie", w)
          << wipe << TriChoice::Ask
          << Script{
                 {Open(), Edit(), SaveBeside(), LetGo(), Close(yes, Pick::None, Shown::Plain),
                  Open(),
                  Close(none, ask ? Pick::All : Pick::None, ask ? Shown::Plain : Shown::Nothing)},
                 1,
                 -1};
      // A save to a copy kept because the editor held it, made after the close: the copy
      // now holds what its container does not, whatever the answers before were.
      for (const TriChoice reimport : {TriChoice::Ask, TriChoice::Automatic}) {
        const bool asks = reimport == TriChoice::Ask;
        const char* r = asks ? "Rückfrage" : "automatisch";
        const auto ja = asks ? yes : none;
        // The same container opened again: its close looks at the kept copy, and the
        // save is offered ("Nein": kept and shown as changed) or taken back.
        QTest::addRow("%s, Import %s: gehalten, später gespeichert; erneut öffnen, schließen", w, r)
            << wipe << reimport
            << Script{{Open(), Edit(), Close(ja, Pick::None, Shown::Held), SaveAgain(), LetGo(),
                       Open(),
                       asks ? Close(no, Pick::None, Shown::Changed)
                            : Close(none, Pick::All, Shown::Plain)},
                      asks ? 1 : 2,
                      asks ? 2 : -1};
        // Another container's close shows the copy as changed and keeps it; its own
        // container, open again, watches it and takes the save back.
        QTest::addRow("%s, Import %s: gehalten, später gespeichert; anderer Container; erneut", w,
                      r)
            << wipe << reimport
            << Script{{Open(), Edit(), Close(ja, Pick::None, Shown::Held), SaveAgain(), LetGo(),
                       OpenOther(), Close(none, Pick::None, Shown::Changed), Open(),
                       asks ? Tick(A::Yes) : TickUnasked(), Close(none, Pick::All, Shown::Plain)},
                      2,
                      -1};
      }
    }
  }

  void keptCopiesOverSeveralCloses() {
    QFETCH(TriChoice, wipe);
    QFETCH(TriChoice, reimport);
    QFETCH(Script, script);
    const bool ask = wipe == TriChoice::Ask;
    QTemporaryDir dir(work_.filePath("kept-XXXXXX"));
    QVERIFY(dir.isValid());
    const QString container = dir.filePath("Tresor.twly");
    QVERIFY(QFile::copy(container_, container));
    const QString other = dir.filePath("Zweiter.twly");
    QVERIFY(QFile::copy(container_, other));
    const QString config = dir.filePath("config/Tarnwillow Vesp Zuvo/VespZuvo.xml");
    QVERIFY(QDir().mkpath(QFileInfo(config).path()));
    QFile settings(config);
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write(QString(R"(<VespZuvo FirstStart="false" Reimport="%2" Delete="%1"/>)")
                       .arg(ask ? 1 : 2)
                       .arg(static_cast<int>(reimport))
                       .toUtf8());
    settings.close();

    ScriptedPrompter prompter;
    StartupOptions options;
    options.programFile = Bin() + "TWLZuvo";
    options.appDataDir = dir.filePath("config");
    TfmVBMain w(prompter, options);
    QVERIFY(!w.StartupFailed());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The watcher looks when the row says so, not on its own in between.
    auto* timer = w.findChild<QTimer*>("tmrFileWatcher");
    QVERIFY(timer);
    w.ExportedFiles().startWatcher = [] {};
    timer->stop();

    QProcess editor;
    QString copy;
    int lines = 0;  // the editor's lines in the copy
    time_t stamp = time(nullptr) + 5;
    w.ExportedFiles().openFile = [&](const QString& path) {
      copy = path;
      ++lines;
      // Each line it reads it saves into the copy, which it holds until its input ends.
      editor.start("sh", {"-c",
                          "exec 3>>\"$1\" && printf '%s' \"$2\" >&3 && echo bereit && "
                          "while read l; do printf '%s\\n' \"$l\" >&3; echo gespeichert; done",
                          "editor", path, QString("Zeile %1\n").arg(lines)});
      return true;
    };
    auto expected = [&](int n) {
      QByteArray text = kContent;
      for (int i = 1; i <= n; ++i) text += QString("Zeile %1\n").arg(i).toUtf8();
      return text;
    };
    auto letGo = [&] {
      if (editor.state() == QProcess::NotRunning) return;
      editor.closeWriteChannel();
      QVERIFY(editor.waitForFinished(30000));
    };
    QString beside;
    for (const Step& step : script.steps) {
      switch (step.kind) {
        case Step::Open:
        case Step::OpenOther:
          prompter.files = {step.kind == Step::Open ? container : other};
          prompter.passwords = {QString::fromLatin1(testing::kTestPassword)};
          w.Action("acOpenLocal")->trigger();
          QVERIFY2(w.Session()->State().volumeOpen, qPrintable(prompter.MessageTexts().join('|')));
          timer->stop();
          break;
        case Step::Edit: {
          QTreeWidgetItem* row = nullptr;
          for (int i = 0; i < w.rightList->topLevelItemCount(); ++i) {
            if (w.rightList->topLevelItem(i)->text(0) == "notiz")
              row = w.rightList->topLevelItem(i);
          }
          QVERIFY(row);
          const int before = lines;
          const int refusedBefore = w.Logbuch->toPlainText().count("existiert bereits");
          emit w.rightList->itemDoubleClicked(row, 0);
          QTRY_VERIFY_WITH_TIMEOUT(lines == before + 1, 30000);
          QByteArray said;
          QTRY_VERIFY_WITH_TIMEOUT((said += editor.readAllStandardOutput()).contains("bereit"),
                                   60000);
          QCOMPARE(w.Logbuch->toPlainText().count("existiert bereits"), refusedBefore);
          QCOMPARE(ReadAll(copy), expected(lines));
          // Later than anything the watcher saw, whatever the clock's resolution.
          stamp += 5;
          QVERIFY(SetMtime(copy, stamp));
          timer->stop();
          break;
        }
        case Step::SaveAgain: {
          QVERIFY(editor.state() == QProcess::Running);
          ++lines;
          editor.write(QString("Zeile %1\n").arg(lines).toUtf8());
          QByteArray said;
          QTRY_VERIFY_WITH_TIMEOUT((said += editor.readAllStandardOutput()).contains("gespeichert"),
                                   60000);
          QCOMPARE(ReadAll(copy), expected(lines));
          stamp += 5;
          QVERIFY(SetMtime(copy, stamp));
          break;
        }
        case Step::LetGo:
          letGo();
          break;
        case Step::SaveBeside: {
          beside = copy + ".bak";
          QVERIFY(testing::Run("sh", {"-c", "printf 'Sicherung' > \"$1\"", "sh", beside}));
          break;
        }
        case Step::Tick:
          prompter.messages.clear();
          prompter.messageAnswers = {step.answer};
          w.FileWatcher()->Tick();
          QTRY_VERIFY_WITH_TIMEOUT(!w.Session()->State().busy, 60000);
          QCOMPARE(prompter.MessageTexts(),
                   step.asked ? QStringList{ReimportQuestion("notiz.txt")} : QStringList{});
          break;
        case Step::Close: {
          prompter.messages.clear();
          prompter.messageAnswers = {step.answer};
          const size_t offers = prompter.wipeOffers.size();
          std::optional<QStringList> pick;
          if (step.pick == Pick::None) pick = QStringList{};
          if (step.pick == Pick::All) pick = QStringList{copy, beside};
          prompter.wipeChoices = {pick};
          const QString logBefore = w.Logbuch->toPlainText();
          w.Action("acUnmount")->trigger();
          const bool stays = step.asked && step.answer == MessageAnswer::Cancel;
          if (stays) {
            QCoreApplication::processEvents();
            QVERIFY(w.Session()->State().volumeOpen);
          } else {
            QTRY_VERIFY_WITH_TIMEOUT(
                !w.Session()->State().volumeOpen && w.Session()->State().wipeDone, 60000);
          }
          timer->stop();
          QCOMPARE(prompter.MessageTexts(),
                   step.asked ? QStringList{ReimportQuestion("notiz.txt")} : QStringList{});
          // The log shows the newest lines first: what this close added is counted.
          const QString after = w.Logbuch->toPlainText();
          const auto added = [&](const QString& line) {
            return after.count(line) > logBefore.count(line);
          };
          const bool changed = step.shown == Shown::Changed || step.shown == Shown::ChangedHeld;
          const bool held = step.shown == Shown::Held || step.shown == Shown::ChangedHeld;
          if (ask) {
            if (step.shown == Shown::Nothing) {
              QCOMPARE(prompter.wipeOffers.size(), offers);
            } else {
              QCOMPARE(prompter.wipeOffers.size(), offers + 1);
              QVERIFY(prompter.wipeOffers.back().contains(copy));
              QCOMPARE(prompter.changedOffers.back().contains(copy), changed);
              QCOMPARE(prompter.inUseOffers.back().contains(copy), held);
            }
          } else if (!stays) {
            QCOMPARE(added(WipedLine(copy)), step.shown == Shown::Plain);
            QCOMPARE(added(KeptCopyLine(copy)), changed);
            QCOMPARE(added(HeldOpenCopyLine(copy)), step.shown == Shown::Held);
          }
          // A file beside the copy is shown as changed, and kept unless chosen.
          if (!beside.isEmpty() && !stays && QFileInfo::exists(beside) == false) {
            QVERIFY2(ask && step.pick == Pick::All, "a file beside the copy was wiped unseen");
          }
          if (!beside.isEmpty() && ask && prompter.wipeOffers.size() == offers + 1) {
            QVERIFY(prompter.changedOffers.back().contains(beside));
          }
          if (!beside.isEmpty() && !ask && !stays) QVERIFY(added(KeptCopyLine(beside)));
          break;
        }
      }
      if (QTest::currentTestFailed()) {
        letGo();
        return;
      }
    }
    letGo();
    if (w.Session()->State().volumeOpen) {
      prompter.wipeChoices = {QStringList{}};
      w.Action("acUnmount")->trigger();
      QTRY_VERIFY_WITH_TIMEOUT(!w.Session()->State().volumeOpen && w.Session()->State().wipeDone,
                               60000);
    }
    // The copy on disk, and what the container holds (decrypted, read by mtools).
    if (script.onDisk < 0) {
      QVERIFY2(!QFileInfo::exists(copy), qPrintable(copy));
    } else {
      QCOMPARE(ReadAll(copy), expected(script.onDisk));
    }
    if (!beside.isEmpty() && !(ask && script.steps.back().pick == Pick::All))
      QCOMPARE(ReadAll(beside), QByteArray("Sicherung"));
    const QString image = dir.filePath("plain.img");
    QVERIFY(testing::UnwrapImage(container, image));
    QByteArray inside;
    QVERIFY(testing::Run("mtype", {"-i", image, "::notiz.txt"}, &inside));
    QCOMPARE(inside, expected(script.taken));
    w.close();
    QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 30000);
    // What the row kept goes with the row.
    for (const QString& f : {copy, beside}) {
      if (!f.isEmpty()) QFile::remove(f);
    }
    QDir().rmdir(QFileInfo(copy).path());
  }

  // A copy kept from one container never stands in the way of the same name in another:
  // each opens its own copy, and the kept one stays as its editor left it.
  void sameNameFromASecondContainer() {
    EditorWindow e(work_.path(), 2, 1);
    QVERIFY(!e.w->StartupFailed());
    e.w->show();
    QVERIFY(QTest::qWaitForWindowExposed(e.w.get()));
    const QString a = e.Container(container_, "A.twly");
    const QString b = e.Container(container_, "B.twly");
    QVERIFY(e.Open(a));
    QVERIFY(e.Edit());
    // "Nein" is no answer here: Reimport "automatisch" takes the change back at the close.
    e.prompter.wipeChoices = {QStringList{}};
    QVERIFY(e.Close());
    QCOMPARE(e.prompter.inUseOffers.back(), QStringList{e.opened[0]});
    QVERIFY(e.Open(b));
    const QString logBefore = e.w->Logbuch->toPlainText();
    QVERIFY(e.Edit());
    QCOMPARE(e.opened.size(), qsizetype(2));
    QVERIFY(e.opened[1] != e.opened[0]);
    QCOMPARE(QFileInfo(e.opened[1]).fileName(), QString("notiz.txt"));
    QCOMPARE(e.w->Logbuch->toPlainText().count("existiert bereits"),
             logBefore.count("existiert bereits"));
    QCOMPARE(ReadAll(e.opened[0]), kContent + kChange);
    QCOMPARE(ReadAll(e.opened[1]), kContent + kChange);
    // B's close offers both copies, each held by its editor; nothing is chosen.
    e.prompter.wipeChoices = {QStringList{}};
    QVERIFY(e.Close());
    QCOMPARE(e.prompter.wipeOffers.back(), (QStringList{e.opened[0], e.opened[1]}));
    for (auto& editor : e.editors) e.LetGo(*editor);
    // Both changes reached their own containers.
    for (const QString& container : {a, b}) {
      const QString image = e.dir.filePath("plain.img");
      QFile::remove(image);
      QVERIFY(testing::UnwrapImage(container, image));
      QByteArray inside;
      QVERIFY(testing::Run("mtype", {"-i", image, "::notiz.txt"}, &inside));
      QCOMPARE(inside, kContent + kChange);
    }
    e.prompter.wipeChoices = {e.opened};
    e.w->close();
    QTRY_VERIFY_WITH_TIMEOUT(!e.w->isVisible(), 60000);
    for (const QString& f : e.opened) QVERIFY2(!QFileInfo::exists(f), qPrintable(f));
  }

  // Quitting with a copy the close keeps: its line is shown before the window goes; the
  // quit keeps what a close would keep, and wipes what a close would wipe.
  void quitWithKeptCopy_data() {
    QTest::addColumn<TriChoice>("wipe");
    QTest::addColumn<AtQuit>("at");
    QTest::addColumn<MessageAnswer>("answer");  // to the re-import question
    QTest::addColumn<QString>("line");          // shown at the quit: "kept", "held" or none
    QTest::newRow("offen, Nein, automatisch")
        << TriChoice::Automatic << AtQuit::Open << MessageAnswer::No << "kept";
    QTest::newRow("vorher geschlossen, Ja, gehalten, nach Rückfrage")
        << TriChoice::Ask << AtQuit::ClosedHeld << MessageAnswer::Yes << "held";
    QTest::newRow("vorher geschlossen, Nein, losgelassen, automatisch")
        << TriChoice::Automatic << AtQuit::ClosedLetGo << MessageAnswer::No << "kept";
    QTest::newRow("vorher geschlossen, Ja, losgelassen, automatisch")
        << TriChoice::Automatic << AtQuit::ClosedLetGo << MessageAnswer::Yes << "";
  }

  void quitWithKeptCopy() {
    QFETCH(TriChoice, wipe);
    QFETCH(AtQuit, at);
    QFETCH(MessageAnswer, answer);
    QFETCH(QString, line);
    EditorWindow e(work_.path(), 1, static_cast<int>(wipe));
    QVERIFY(!e.w->StartupFailed());
    e.w->show();
    QVERIFY(QTest::qWaitForWindowExposed(e.w.get()));
    QVERIFY(e.Open(e.Container(container_, "Tresor.twly")));
    QVERIFY(e.Edit());
    const QString copy = e.opened[0];
    // Later than anything the watcher saw, whatever the clock's resolution.
    QVERIFY(SetMtime(copy, time(nullptr) + 5));
    e.prompter.messageAnswers = {answer};
    if (at != AtQuit::Open) {
      e.prompter.wipeChoices = {QStringList{}};
      QVERIFY(e.Close());
      if (at == AtQuit::ClosedLetGo) e.LetGo(*e.editors[0]);
    }
    e.prompter.messages.clear();
    e.prompter.wipeChoices = {QStringList{}};
    bool visibleWhenShown = false;
    e.prompter.onMessage = [&](const MessageRequest& r) {
      if (r.kind == MessageKind::Warning) visibleWhenShown = e.w->isVisible();
    };
    const size_t offers = e.prompter.wipeOffers.size();
    e.w->close();
    QTRY_VERIFY_WITH_TIMEOUT(!e.w->isVisible(), 60000);
    QStringList warnings;
    for (const MessageRequest& m : e.prompter.messages) {
      if (m.kind == MessageKind::Warning) warnings << m.text;
    }
    // The quit's close offers the copies as every close does.
    QCOMPARE(e.prompter.wipeOffers.size(), offers + (wipe == TriChoice::Ask ? 1 : 0));
    if (line.isEmpty()) {
      QVERIFY(warnings.isEmpty());
      QVERIFY2(!QFileInfo::exists(copy), "a copy a close would wipe outlived the quit");
    } else {
      QCOMPARE(warnings, QStringList{line == "kept" ? KeptCopyLine(copy) : HeldOpenCopyLine(copy)});
      QVERIFY(visibleWhenShown);
      QCOMPARE(ReadAll(copy), kContent + kChange);
    }
    for (auto& editor : e.editors) e.LetGo(*editor);
    QFile::remove(copy);
  }

 private:
  QTemporaryDir work_;
  QString container_;
};

QTEST_MAIN(WindowCloseTest)
#include "window_close_test.moc"
