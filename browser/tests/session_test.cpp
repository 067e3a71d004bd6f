/*
 * Drives TBrowserSession's open, list and close commands against a fake volume engine whose entry
 * points are plain functions working on one global record, so each test can script the engine's
 * answers and then inspect every call it received. Each Fixture resets that record, swaps the
 * fakes into a TTWLFlatEngine and writes a 4096-byte container file into a temporary folder. A
 * ScriptedPrompter supplies the file choices, passwords and message answers set on it and records
 * every request it gets. Tests then compare the session's State, Status and View, the prompter's
 * records and the fake's counters with the expected values.
 */
#include "browser/testing/ScriptedPrompter.h"

#include "browser/model/base/LocalFiles.h"
#include "browser/model/session/BrowserSession.h"
#include "browser/model/session/FolderView.h"
#include "browser/model/volume/ToolDrive.h"
#include "browser/ui/panes/FolderPane.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <cstring>

using namespace vesp::browser;
using vesp::browser::testing::ScriptedPrompter;

namespace {

// A fake engine: its answers come from this record, its calls are recorded in it.
constexpr int32_t kOpens = INT32_MIN;

// One instance, fake, is shared by every fake function, since the engine calls them as plain
// function pointers with no context; Fixture's constructor resets it, so a second Fixture built
// while the first is alive wipes what the first recorded.
struct FakeEngine {
  std::deque<int32_t> openErrors;  // one per open; kOpens (or none left) opens
  struct Call {
    std::string path;
    std::string password;
    int32_t readOnly;
  };
  // Every open attempt, failed or not, is appended, so size() counts attempts and later entries
  // show what a retry sent.
  std::vector<Call> opens;
  int closes = 0;
  int findFirsts = 0;  // listings started
  // Only "Briefe" gets the folder attribute in FillRecord; the other three are files, one with an
  // upper-case extension and one starting with a dot.
  std::vector<std::string> names = {"Briefe", "a.txt", "Bild.JPEG", ".profile"};
  // Index of the name the shared record currently holds; FakeFindFirst resets it to zero and
  // FakeFindNext advances it.
  size_t next = 0;
  TWLFindData record{};
  // Twelve bytes, all of them copied by FakeLabel; zeroing the first byte gives an empty label.
  char label[12] = "ARCHIV";
  // Returned by FakeLastError after a successful open; a nonzero value exercises the session's
  // handling of an open that went through with an error set.
  int32_t lastError = 0;
} fake;

// Rebuilds the single shared find record from names[next]. It is zeroed first, so the name written
// below ends in zero code units and no field of the previous entry is left behind; once next
// passes the last name only the no-more status is set.
void FillRecord() {
  std::memset(&fake.record, 0, sizeof fake.record);
  if (fake.next >= fake.names.size()) {
    fake.record.status = TWL_FIND_NO_MORE;
    return;
  }
  const QString name = QString::fromStdString(fake.names[fake.next]);
  // The name is copied as raw UTF-16 units, two bytes each, straight into the displayName field;
  // for "a.txt" that is 5 units, 10 bytes.
  std::memcpy(reinterpret_cast<char*>(&fake.record) + offsetof(TWLFindData, displayName),
              name.utf16(), static_cast<size_t>(name.size()) * 2);
  fake.record.attributes = name == "Briefe" ? TWL_ATTR_FOLDER : TWL_ATTR_ARCHIVE;
  // Every entry gets 1025 bytes, one over 1 KiB, which the session is expected to show as "2 KB".
  fake.record.fileSize = 1025;
  fake.record.lastWrite = {2015, 3, 5, 14, 7, 0, 0};
}

// Stands in for both the file and the URL open entry points: records the call, then takes the next
// scripted error from openErrors.
TWLVolumeHandle FakeOpen(const char* path, const char* password, int32_t readOnly, uint32_t,
                         uint32_t, int32_t* error) {
  fake.opens.push_back({path, password, readOnly});
  // kOpens, or an empty queue, means success with error 0 and handle 7; any other value, 0
  // included, is reported as the error with an invalid handle. With openErrors {40, kOpens} the
  // first call fails with 40 and the retry gets handle 7.
  const int32_t e = fake.openErrors.empty() ? kOpens : fake.openErrors.front();
  if (!fake.openErrors.empty()) fake.openErrors.pop_front();
  *error = e == kOpens ? 0 : e;
  return e == kOpens ? 7 : TWL_INVALID_VOLUME;
}
void FakeClose(TWLVolumeHandle) { ++fake.closes; }
void FakeLabel(TWLVolumeHandle, char* buffer) { std::memcpy(buffer, fake.label, 12); }
// 1610612736 bytes is 1 GiB plus 512 MiB, which the status line is expected to show as "1 GB 512
// MB".
uint64_t FakeFree(TWLVolumeHandle) { return 1610612736; }
int32_t FakeLastError(TWLVolumeHandle) { return fake.lastError; }
// Counts listings so tests can check that one open lists the root once; each call restarts at the
// first name and hands out the one shared record.
TWLFindData* FakeFindFirst(TWLVolumeHandle, const char*) {
  ++fake.findFirsts;
  fake.next = 0;
  FillRecord();
  return &fake.record;
}
// Advances the shared record in place; after the fourth name the session sees the no-more status.
void FakeFindNext(TWLFindData*) {
  ++fake.next;
  FillRecord();
}
void FakeFindClose(TWLFindData*) {}

// Builds a session over an engine whose used entry points are replaced by the fakes above, plus a
// container file to choose. The members are declared in this order because session is built from
// engine, prompter and log.
struct Fixture {
  TTWLFlatEngine engine{"/nonexistent/none.so"};
  ScriptedPrompter prompter;
  LogBook log;
  TBrowserSession session{engine, prompter, log};
  QTemporaryDir dir;
  QString container;

  Fixture() {
    // Resets the global record so counters, scripted errors and the label from an earlier test do
    // not carry over.
    fake = FakeEngine{};
    engine.VespOpenA = FakeOpen;
    engine.VespOpenUrlA = FakeOpen;
    engine.VespClose = FakeClose;
    engine.TWLGetVolumeLabelA = FakeLabel;
    engine.TWLGetVolumeFreeSpace = FakeFree;
    engine.TWLGetLastError = FakeLastError;
    engine.TWLFindFirstA = FakeFindFirst;
    engine.TWLFindNext = FakeFindNext;
    engine.TWLFindClose = FakeFindClose;
    container = dir.filePath("safe.twly");
    // 4096 bytes of filler make a regular file well below the size limit; the fake engine never
    // reads it.
    WriteStringToFile(container, QByteArray(4096, 'x'));
  }
  // Goes through the session's menu actions, so the file dialog and the password prompt are
  // answered from the prompter's scripted values.
  void Open(bool readOnly = false) {
    if (readOnly)
      session.acOpenLocalReadOnlyExecute();
    else
      session.acOpenLocalExecute();
  }
};

// Expected text of the general failure box for every open error that has no message of its own.
const QString kOpenFailed = QString::fromUtf8(
    "Öffnen fehlgeschlagen!\r\nEntweder ist der Zugriff auf die Datei blockiert, \r\nder "
    "Dateiname (Internetadresse) ist nicht korrekt\r\noder die Datei hat ein nicht "
    "unterstütztes Format (z.B. Dateisystem NTFS).");

}  // namespace

class SessionTest : public QObject {
  Q_OBJECT
 private slots:
  void opensAndShowsTheRoot() {
    Fixture f;
    f.prompter.files = {f.container};
    f.prompter.passwords = {QString::fromUtf8("Größe$21")};
    f.Open();
    // One prompt, whose hint names the file alone, without its folder.
    QCOMPARE(f.prompter.passwordRequests.size(), size_t(1));
    QCOMPARE(f.prompter.passwordRequests[0].hintHtml, QString::fromUtf8("Passwort für: safe.twly"));
    QCOMPARE(fake.opens.size(), size_t(1));
    // The engine is expected to receive exactly these bytes, a single-byte conversion of the typed
    // password rather than its UTF-8 form.
    QCOMPARE(fake.opens[0].password, std::string("\x47\x72\xF6\xDF\x65!"));
    // 0 asks for a writable open; the read-only opens in later tests pass -1.
    QCOMPARE(fake.opens[0].readOnly, 0);
    QVERIFY(f.session.State().volumeOpen);
    QCOMPARE(f.session.State().volume, 7);
    QVERIFY(!f.session.State().readOnly);
    QVERIFY(f.session.FContainerPassword.empty());  // wiped after the engine call
    QCOMPARE(f.session.Status().labelHtml,
             QString::fromUtf8("<B><FONT color=\"#0000FF\">Lokales</FONT> <FONT color=\"#008000\" >"
                               "Laufwerk geöffnet</FONT></B><br><FONT color=\"#FF0000\"></Font>"));
    QCOMPARE(f.session.Status().containerName, QString("safe.twly"));
    QCOMPARE(f.session.Status().freeSpace, QString("<b>Frei:</b> 1 GB 512 MB"));
    QCOMPARE(f.session.View().FRootNode()->text, QString("ARCHIV"));
    // The tree below the root holds folders only, so of the four names just "Briefe" appears
    // there.
    QCOMPARE(f.session.View().FRootNode()->ChildTexts(), QStringList{"Briefe"});
    // The list holds every entry, the dot file included.
    QCOMPARE(f.session.View().items.size(), size_t(4));
    const TFatItem& folder = f.session.View().items[0];
    QCOMPARE(folder.caption, QString("Briefe"));
    QCOMPARE(folder.typeText, QString("Verzeichnis"));
    // Folders show no size.
    QCOMPARE(folder.sizeText, QString());
    bool sawJpeg = false, sawProfile = false;
    for (const TFatItem& item : f.session.View().items) {
      if (item.name == "Bild.JPEG") {
        sawJpeg = true;
        // The caption drops the extension, the type text keeps its case and the extension field is
        // lower-cased.
        QCOMPARE(item.caption, QString("Bild"));
        QCOMPARE(item.typeText, QString("JPEG"));
        QCOMPARE(item.extension, QString("jpeg"));
        QCOMPARE(item.sizeText, QString("2 KB"));
        QCOMPARE(item.dateText, QString(" 5.03.2015 14:07"));
      }
      if (item.name == ".profile") {
        sawProfile = true;
        // A name with only a leading dot has no extension: it is kept whole and typed as a plain
        // file.
        QCOMPARE(item.caption, QString(".profile"));
        QCOMPARE(item.typeText, QString("Datei"));
      }
    }
    QVERIFY(sawJpeg && sawProfile);

    // Closing calls the engine's close once and clears the volume, view, path and status; wipeDone
    // is true right after it here.
    f.session.acUnmountExecute();
    QCOMPARE(fake.closes, 1);
    QVERIFY(!f.session.State().volumeOpen);
    QCOMPARE(f.session.State().volume, TWL_INVALID_VOLUME);
    QVERIFY(f.session.State().wipeDone);
    QVERIFY(!f.session.View().FRootNode());
    QVERIFY(f.session.View().items.empty());
    QVERIFY(f.session.State().containerPath.isEmpty());
    QCOMPARE(f.session.Status().labelHtml,
             QString("<FONT color=\"#FF0000\"><B>Kein Laufwerk geöffnet</B></FONT>"));
    QCOMPARE(f.session.Status().containerName, QString());
  }

  // The window's way: the pane follows the session's changes. Every way of opening lists
  // the root once, and the tree and the list show that one listing.
  // A container shorter than its file system opens with its last error set (5): the open
  // says so in one red log line and goes on; a whole one logs nothing.
  void aShortContainerIsLoggedOnceOnOpen() {
    // Runs once with no last error and once with a disk I/O error, each with a fresh Fixture so
    // the log starts empty.
    for (const int32_t code : {0, TWL_ERROR_DISK_IO}) {
      Fixture f;
      fake.lastError = code;
      f.prompter.files = {f.container};
      f.prompter.passwords = {QStringLiteral("geheim")};
      f.Open();
      QVERIFY(f.session.State().volumeOpen);
      if (code == 0) {
        QVERIFY(f.log.Lines().isEmpty());
        continue;
      }
      QCOMPARE(f.log.Lines().size(), qsizetype(1));
      QVERIFY(f.log.Lines()[0].contains(QStringLiteral("Fehler")));
      QVERIFY(f.log.Lines()[0].contains(QStringLiteral("Disk I/O error.")));
      // The red colour attribute marks the line as an error in the log.
      QVERIFY(f.log.Lines()[0].contains(ColorAttribute(kLogRed)));
    }
  }

  void anOpenListsTheRootOnce() {
    Fixture f;
    QTreeWidget tree, list;
    list.setColumnCount(5);
    TFolderPane pane(f.session, f.engine, f.prompter, &tree, &list);
    // The pane is wired to viewChanged so every session change reaches it; findFirsts then shows
    // whether one open listed the root more than once.
    f.session.viewChanged = [&] { pane.SessionChanged(); };
    f.prompter.files = {f.container};
    f.prompter.passwords = {"pw"};
    f.Open();
    QVERIFY(f.session.State().volumeOpen);
    QCOMPARE(fake.findFirsts, 1);
    // Two top-level items, the first being the volume root with its one folder beneath it.
    QCOMPARE(tree.topLevelItemCount(), 2);
    QCOMPARE(tree.topLevelItem(0)->text(0), QString("ARCHIV"));
    QCOMPARE(tree.topLevelItem(0)->childCount(), 1);
    QCOMPARE(list.topLevelItemCount(), 4);

    // The tool drive, opened over the open container: closed, then listed once.
    fake.findFirsts = 0;
    // The tool drive load consumes two scripted answers, Ok then Yes, and ends with a second
    // engine open that is read-only.
    f.prompter.messageAnswers = {MessageAnswer::Ok, MessageAnswer::Yes};
    pane.ToolDrive().acLoadToolsExecute();
    QVERIFY(f.session.State().volumeOpen && f.session.State().readOnly);
    QCOMPARE(fake.opens.size(), size_t(2));
    QCOMPARE(fake.findFirsts, 1);
    QCOMPARE(list.topLevelItemCount(), 4);

    // A re-open after a read-only refusal lists once as well.
    f.session.acUnmountExecute();
    QCOMPARE(tree.topLevelItemCount(), 0);
    fake.findFirsts = 0;
    // The first open fails with the read-only-key error, the Yes accepts opening read-only, and
    // the retry finds the queue empty and succeeds.
    fake.openErrors = {TWL_OPEN_READ_ONLY_KEY};
    f.prompter.files = {f.container};
    f.prompter.passwords = {"pw"};
    f.prompter.messageAnswers = {MessageAnswer::Yes};
    f.Open();
    QVERIFY(f.session.State().volumeOpen && f.session.State().readOnly);
    QCOMPARE(fake.findFirsts, 1);
  }

  // The tool drive waits for the wipe of the closed container's copies and opens when the
  // wait reports its end; a wait that ran out opens nothing.
  void toolDriveOpensWhenTheWipeHasEnded() {
    Fixture f;
    // The loader is built directly so waitForWipe can be replaced: the hook keeps the continuation
    // instead of waiting, letting the test decide when and how the wait ends.
    TToolDriveLoader loader(f.session, f.engine, f.prompter);
    std::function<void(bool)> pending;
    loader.waitForWipe = [&](std::function<void(bool)> then) { pending = std::move(then); };
    f.prompter.files = {f.container};
    f.prompter.passwords = {"pw"};
    f.Open();
    f.prompter.messageAnswers = {MessageAnswer::Ok, MessageAnswer::Yes};
    loader.acLoadToolsExecute();
    QVERIFY(pending);
    QVERIFY(!f.session.State().volumeOpen);  // closed, the open waits
    QCOMPARE(fake.opens.size(), size_t(1));
    // std::exchange empties pending before the call, so the continuation runs once and the next
    // load can store a new one; true reports the wipe as finished.
    std::exchange(pending, nullptr)(true);
    QVERIFY(f.session.State().volumeOpen);
    QCOMPARE(fake.opens.size(), size_t(2));
    // The tool drive opens the address from its own settings, which becomes the session's
    // container path.
    QCOMPARE(f.session.State().containerPath, loader.settings.address);

    f.prompter.messageAnswers = {MessageAnswer::Ok, MessageAnswer::Yes};
    loader.acLoadToolsExecute();
    // false reports a wait that ran out: the closed volume stays closed and the open count stays
    // at two.
    std::exchange(pending, nullptr)(false);
    QVERIFY(!f.session.State().volumeOpen);
    QCOMPARE(fake.opens.size(), size_t(2));
  }

  void emptyLabelShowsThePlaceholder() {
    Fixture f;
    // An empty engine label makes the root show the placeholder text.
    fake.label[0] = 0;
    f.prompter.files = {f.container};
    f.prompter.passwords = {"pw"};
    f.Open();
    QCOMPARE(f.session.View().FRootNode()->text, QString("-= Vesp Image =-"));
  }

  void wrongPasswordEndsTheOpen() {
    Fixture f;
    // Error 3 is expected to give the wrong-password box alone: one attempt, no retry, and the
    // entered password is cleared.
    fake.openErrors = {3};
    f.prompter.files = {f.container};
    f.prompter.passwords = {"falsch"};
    f.Open();
    QCOMPARE(f.prompter.MessageTexts(), QStringList{"Das angegebene Passwort ist nicht korrekt!"});
    QCOMPARE(f.prompter.messages[0].kind, MessageKind::Error);
    QVERIFY(!f.session.State().volumeOpen);
    QVERIFY(f.session.State().containerPath.isEmpty());
    QVERIFY(f.session.FContainerPassword.empty());
    QCOMPARE(fake.opens.size(), size_t(1));
  }

  void readOnlyKeyAsksAndRetriesWithTheSamePassword() {
    Fixture f;
    // 40 refuses a writable open for this password; after the Yes the same password is sent again
    // without a second prompt, now with readOnly -1.
    fake.openErrors = {40, kOpens};
    f.prompter.files = {f.container};
    f.prompter.passwords = {"slot3"};
    f.prompter.messageAnswers = {MessageAnswer::Yes};
    f.Open();
    QCOMPARE(f.prompter.messages.size(), size_t(1));
    QVERIFY(f.prompter.messages[0].text.startsWith(
        QString::fromUtf8("Sie können das Laufwerk mit diesem Passwort nur lesend öffnen!")));
    QCOMPARE(f.prompter.passwordRequests.size(), size_t(1));
    QCOMPARE(fake.opens.size(), size_t(2));
    QCOMPARE(fake.opens[1].password, std::string("slot3"));
    QCOMPARE(fake.opens[1].readOnly, -1);
    QVERIFY(f.session.State().readOnly);
    QVERIFY(f.session.Status().labelHtml.contains(QString::fromUtf8("schreibgeschützt")));
  }

  void readOnlyKeyDeclinedEndsSilently() {
    Fixture f;
    // Answering No to the read-only question stops after the first attempt with nothing open.
    fake.openErrors = {40};
    f.prompter.files = {f.container};
    f.prompter.passwords = {"slot3"};
    f.prompter.messageAnswers = {MessageAnswer::No};
    f.Open();
    QCOMPARE(f.prompter.messages.size(), size_t(1));
    QCOMPARE(fake.opens.size(), size_t(1));
    QVERIFY(!f.session.State().volumeOpen);
  }

  void everyOtherErrorShowsTheGeneralBox_data() {
    QTest::addColumn<int>("error");
    // Codes without a message of their own, 0 among them: FakeOpen turns 0 into a failed open
    // reporting error 0, which still gets the general box.
    for (int e : {0, 2, 4, 11, 13, 14, 15, 16, 17, 100, 3001, 6060}) {
      QTest::newRow(qPrintable(QString::number(e))) << e;
    }
  }
  void everyOtherErrorShowsTheGeneralBox() {
    QFETCH(int, error);
    Fixture f;
    fake.openErrors = {error};
    f.prompter.files = {f.container};
    f.prompter.passwords = {"pw"};
    f.Open();
    QCOMPARE(f.prompter.messages.size(), size_t(1));
    const MessageRequest& m = f.prompter.messages[0];
    QCOMPARE(m.text, kOpenFailed);
    QCOMPARE(m.caption, QString("Tarnwillow Vesp Zuvo"));
    QCOMPARE(m.kind, MessageKind::Warning);
    QVERIFY(m.withoutOwner);
    QVERIFY(f.session.State().containerPath.isEmpty());
    QVERIFY(!f.session.State().volumeOpen);
  }

  void readOnlyFileAsksFirst() {
    Fixture f;
    // Permissions 0444 make IsReadOnlyFile report 1, so the session asks before the password
    // prompt and opens with readOnly -1.
    QVERIFY(::chmod(QFile::encodeName(f.container).constData(), 0444) == 0);
    QCOMPARE(TBrowserSession::IsReadOnlyFile(f.container), 1);
    f.prompter.files = {f.container};
    f.prompter.passwords = {"pw"};
    f.prompter.messageAnswers = {MessageAnswer::Yes};
    f.Open();
    QVERIFY(f.prompter.messages[0].text.startsWith(
        "Das Tarnwillow Vesp Laufwerk kann nur lesend geöffnet werden!"));
    QCOMPARE(fake.opens.size(), size_t(1));
    QCOMPARE(fake.opens[0].readOnly, -1);
    QVERIFY(f.session.State().readOnly);

    // Building g resets the shared fake record, so the checks below see only g's calls; answering
    // No ends before the password prompt and before any open.
    Fixture g;
    ::chmod(QFile::encodeName(g.container).constData(), 0444);
    g.prompter.files = {g.container};
    g.prompter.messageAnswers = {MessageAnswer::No};
    g.Open();
    QVERIFY(g.prompter.passwordRequests.empty());
    QVERIFY(fake.opens.empty());
  }

  void readOnlyCommandOpensReadOnly() {
    Fixture f;
    f.prompter.files = {f.container};
    f.prompter.passwords = {"pw"};
    f.Open(true);
    QCOMPARE(fake.opens[0].readOnly, -1);
    QVERIFY(f.session.Status().labelHtml.endsWith(
        QString::fromUtf8("<FONT color=\"#FF0000\">schreibgeschützt</Font>")));
  }

  void sizeLimitIsFourGiB() {
    Fixture f;
    const QString exact = f.dir.filePath("exact.twly");
    const QString over = f.dir.filePath("over.twly");
    // Both files are made sparse with resize, so no real 4 GiB is written; exactly
    // kMaxContainerBytes is accepted and one byte more is refused.
    for (const auto& [path, size] :
         {std::pair{exact, kMaxContainerBytes}, std::pair{over, kMaxContainerBytes + 1}}) {
      QFile file(path);
      QVERIFY(file.open(QIODevice::WriteOnly));
      QVERIFY(file.resize(static_cast<qint64>(size)));  // sparse
    }
    // No password is scripted, because the size check comes before the prompt.
    f.prompter.files = {over};
    f.Open();
    QCOMPARE(
        f.prompter.MessageTexts(),
        QStringList{QString::fromUtf8("Das Vesp Laufwerk ist zu groß! Es darf maximal 4 GB "
                                      "groß sein und muss als FAT32 Laufwerk formatiert sein.")});
    QVERIFY(f.prompter.passwordRequests.empty());
    f.prompter.files = {exact};
    f.prompter.passwords = {"pw"};
    f.Open();
    QCOMPARE(fake.opens.size(), size_t(1));
  }

  void cancelledDialogsEndSilently() {
    Fixture f;
    f.Open();  // file dialog cancelled
    f.prompter.files = {f.container};
    f.Open();  // password prompt cancelled
    f.prompter.files = {f.container};
    f.prompter.passwords = {QString()};  // empty password is no password
    f.Open();
    QVERIFY(f.prompter.messages.empty());
    QVERIFY(fake.opens.empty());
    // Each attempt after the first consumed its scripted file choice, so both got past the file
    // dialog and stopped at the password.
    QCOMPARE(f.prompter.files.size(), size_t(0));
  }

  void passwordOutsideWindows1252IsRefused() {
    Fixture f;
    f.prompter.files = {f.container};
    // The first character lies outside Windows-1252, so the open is refused before the engine is
    // called.
    f.prompter.passwords = {QString::fromUtf8("Łódź")};
    f.Open();
    QVERIFY(fake.opens.empty());
    QCOMPARE(f.prompter.messages.size(), size_t(1));
    // The position, never the character: a password is not shown, not even in part.
    QVERIFY(f.prompter.messages[0].text.contains(QStringLiteral("Stelle 1 ")));
    QVERIFY(!f.prompter.messages[0].text.contains(QString::fromUtf8("Ł")));
  }

  void containerNamesAreEscapedForRichText() {
    Fixture f;
    // A file name with HTML-special characters; both the password hint and the status name must
    // show it escaped.
    const QString odd = f.dir.filePath("<b>x&y.twly");
    WriteStringToFile(odd, "x");
    f.prompter.files = {odd};
    f.prompter.passwords = {"pw"};
    f.Open();
    QCOMPARE(f.prompter.passwordRequests[0].hintHtml,
             QString::fromUtf8("Passwort für: &lt;b&gt;x&amp;y.twly"));
    QCOMPARE(f.session.Status().containerName, QString("&lt;b&gt;x&amp;y.twly"));
  }

  void webAddressesAreCleanedUp() {
    Fixture f;
    // A scheme with nothing after it ends before any password prompt; whitespace alone is refused
    // as well.
    f.prompter.inputs = {QString("HTTP://")};
    f.session.acOpenInternetExecute();
    QVERIFY(f.prompter.passwordRequests.empty());
    f.prompter.inputs = {QString("   ")};
    QVERIFY(!f.session.ChooseContainerSource(false));
    // A Dropbox share address is changed from dl=0 to raw=1; for other hosts backslashes become
    // slashes and the query stays as it is.
    f.prompter.inputs = {QString("https://www.dropbox.com/s/x/c.twly?dl=0")};
    QVERIFY(f.session.ChooseContainerSource(false));
    QCOMPARE(f.session.State().containerPath, QString("https://www.dropbox.com/s/x/c.twly?raw=1"));
    f.prompter.inputs = {QString("http://host\\a\\c.twly?dl=0")};
    QVERIFY(f.session.ChooseContainerSource(false));
    QCOMPARE(f.session.State().containerPath, QString("http://host/a/c.twly?dl=0"));
    f.prompter.inputs = {QString("http://host/c.twly")};
    f.prompter.passwords = {"pw"};
    // A web container is opened read-only, labelled WEB and marked as not local until the unmount
    // sets localSource back.
    f.session.acOpenInternetExecute();
    QCOMPARE(fake.opens.size(), size_t(1));
    QCOMPARE(fake.opens[0].readOnly, -1);
    QVERIFY(f.session.Status().labelHtml.contains("WEB"));
    QVERIFY(!f.session.State().localSource);
    f.session.acUnmountExecute();
    QVERIFY(f.session.State().localSource);
  }

  void closeStartsTheWipeUnlessNever() {
    Fixture f;
    int started = 0;
    // Stands in for the job that wipes the closed container's copies; returning true means it
    // started and wipeDone is left for the job to set.
    f.session.startWipeJob = [&] {
      ++started;
      return true;
    };
    f.session.wipeSetting = [] { return TriChoice::Ask; };
    // Unmount starts the wipe even with nothing open; Ask starts it just as Automatic does below.
    f.session.acUnmountExecute();
    QCOMPARE(started, 1);
    QVERIFY(!f.session.State().wipeDone);  // the job sets it when it ends
    // Never skips the job and marks the wipe as done at once.
    f.session.wipeSetting = [] { return TriChoice::Never; };
    f.session.acUnmountExecute();
    QCOMPARE(started, 1);
    QVERIFY(f.session.State().wipeDone);
    // A wipe that cannot start does not keep anyone waiting.
    f.session.startWipeJob = [] { return false; };
    f.session.wipeSetting = [] { return TriChoice::Automatic; };
    f.session.acUnmountExecute();
    QVERIFY(f.session.State().wipeDone);
  }
};

QTEST_MAIN(SessionTest)
#include "session_test.moc"
