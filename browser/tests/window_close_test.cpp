// The close of the main window and of the container while an editor (a second process)
// still holds an opened copy that it changed: whatever the answer to the re-import question
// and however the close started, the wipe list shows the copy as held open, and as changed
// when its change did not reach the container; "Abbrechen" keeps the window and the
// container open.
#include "browser/testing/WrappedContainer.h"

#include "browser/model/transfers/FileWatcher.h"
#include "browser/ui/FolderPane.h"
#include "browser/ui/MainWindow.h"

#include <QAction>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

using namespace vesp::browser;
using vesp::browser::testing::ScriptedPrompter;

namespace {

QString Bin() { return qEnvironmentVariable("VESP_BINARY_DIR") + "/bin/"; }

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

}  // namespace

Q_DECLARE_METATYPE(CloseBy)
Q_DECLARE_METATYPE(vesp::browser::MessageAnswer)

class WindowCloseTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    if (!QFileInfo::exists(Bin() + "TWLRawEngine.so")) QSKIP("needs the raw engine");
    if (!testing::HaveTools({"mkfs.fat", "mcopy", "sh"})) QSKIP("needs mtools and sh");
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
      // The editor lets go; the next close offers the copy as changed, no longer held.
      editor.closeWriteChannel();
      QVERIFY(editor.waitForFinished(30000));
      prompter.messages.clear();
      w.Action("acUnmount")->trigger();
      QTRY_VERIFY_WITH_TIMEOUT(!w.Session()->State().volumeOpen && w.Session()->State().wipeDone,
                               60000);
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

 private:
  QTemporaryDir work_;
  QString container_;
};

QTEST_MAIN(WindowCloseTest)
#include "window_close_test.moc"
