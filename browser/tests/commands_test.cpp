/*
 * Tests the session models that need no container or engine: the action enabling rules computed
 * from one ActionInputs record, the LogBook's line format and length limit, the on-screen keyboard
 * model, and the system random source. Each test fills inputs directly and compares the computed
 * results with literal expectations. ScriptedRandom gives the keyboard the same sequence on every
 * run, so the scramble checks are repeatable.
 */
#include "browser/model/session/ActionRules.h"
#include "browser/model/session/LogBook.h"
#include "browser/model/volume/KeyboardModel.h"

#include <QtTest>

#include <set>

using namespace vesp::browser;

namespace {

// A 32-bit xorshift with shifts 13, 17 and 5, fully determined by its starting state.
class ScriptedRandom : public RandomSource {
 public:
  uint32_t Random(uint32_t n) override {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    // n == 0 returns 0 rather than taking a remainder by zero.
    return n == 0 ? 0 : state_ % n;
  }

 private:
  // Any nonzero start works; a zero state would stay zero for ever under these shifts and xors.
  uint32_t state_ = 2463534242u;
};

}  // namespace

class CommandsTest : public QObject {
  Q_OBJECT
 private slots:
  // Each row gives the inputs and an 11-letter string, one place per action in the order of the
  // column comment, with '.' meaning disabled. For example, "read-only, one line" gives
  // ".SU..AC.E.C": search, unmount, attributes, copy, export and create are on, while mkdir,
  // delete and import are off.
  void enabling_data() {
    QTest::addColumn<bool>("open");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<bool>("uploading");
    QTest::addColumn<int>("selected");
    QTest::addColumn<bool>("parentOnly");
    // open-local, search, unmount, mkdir, delete, attributes, copy, import, export, cancel, create
    QTest::addColumn<QString>("expected");
    QTest::newRow("nothing open") << false << false << false << false << 0 << false
                                  << "O.........C";
    QTest::newRow("writable, one line")
        << true << false << false << false << 1 << false << ".SUMDACIE.C";
    QTest::newRow("read-only, one line")
        << true << true << false << false << 1 << false << ".SU..AC.E.C";
    QTest::newRow("parent only") << true << false << false << false << 1 << true << ".SUM...I..C";
    QTest::newRow("several with parent")
        << true << false << false << false << 3 << false << ".SUMD.CIE.C";
    // While a job is busy, every listed action except cancel is off, including opening and
    // creating.
    QTest::newRow("busy job") << true << false << true << false << 1 << false << ".........X.";
    QTest::newRow("uploading") << true << false << false << true << 1 << false << ".SUMDACIEX.";
    QTest::newRow("uploading, nothing open")
        << false << false << false << true << 0 << false << "O........X.";
  }
  void enabling() {
    QFETCH(bool, open);
    QFETCH(bool, readOnly);
    QFETCH(bool, busy);
    QFETCH(bool, uploading);
    QFETCH(int, selected);
    QFETCH(bool, parentOnly);
    QFETCH(QString, expected);
    ActionInputs in;
    in.open = open;
    in.readOnly = readOnly;
    in.busy = busy;
    in.uploading = uploading;
    in.selected = selected;
    in.parentOnly = parentOnly;
    const ActionStates s = ComputeActionStates(in);
    // The order of these flags must match the letters "OSUMDACIEXC" and the column comment;
    // reordering one without the others breaks every row.
    const bool flags[] = {s.openLocal,
                          s.search,
                          s.unmount,
                          s.createDirectory,
                          s.deleteSelectedListItems,
                          s.showAttributes,
                          s.copyToClipBoard,
                          s.importMulti,
                          s.exportMulti,
                          s.cancelAction,
                          s.createVespDrive};
    QString got;
    const char letters[] = "OSUMDACIEXC";
    for (int i = 0; i < 11; ++i) got += flags[i] ? QChar(letters[i]) : QChar('.');
    QCOMPARE(got, expected);
    // Actions missing from the letter string are tied here to one that is in it, so the rows cover
    // them too.
    QCOMPARE(s.openLocal, s.openInternet);
    QCOMPARE(s.openLocal, s.openLocalReadOnly);
    QCOMPARE(s.importMulti, s.importDirectory);
    QCOMPARE(s.loadTools, !busy);  // an upload does not stand in the way of the tool drive
    QCOMPARE(s.cancelButtonVisible, busy || uploading);
    QVERIFY(s.help);
  }

  void ftpAndTreeRules() {
    ActionInputs in;
    // An address of spaces only counts as empty and leaves the check off, even with a user given.
    in.ftpAddress = "  ";
    in.ftpUser = "u";
    QVERIFY(!ComputeActionStates(in).ftpCheck);
    in.ftpAddress = "ftp.example";
    QVERIFY(ComputeActionStates(in).ftpCheck);
    in.ftpFile = "/c.twly";
    in.ftpFileExists = true;
    QVERIFY(ComputeActionStates(in).ftpUpload);
    in.containerPath = "/c.twly";
    // Upload turns off once the remote file is the path of the container that is open.
    QVERIFY(!ComputeActionStates(in).ftpUpload);
    in.uploading = true;
    QVERIFY(!ComputeActionStates(in).ftpCheck);

    ActionInputs tree;
    tree.open = true;
    tree.selectedTreeNodes = 1;
    QVERIFY(ComputeActionStates(tree).deleteSelectedTreeItem);
    // A selected node that is the root or the search node cannot be deleted.
    tree.treeNodeIsRootOrSearch = true;
    QVERIFY(!ComputeActionStates(tree).deleteSelectedTreeItem);
    ActionInputs paste;
    paste.open = true;
    paste.clipboardHasFiles = true;
    QVERIFY(ComputeActionStates(paste).paste);
    paste.readOnly = true;
    QVERIFY(!ComputeActionStates(paste).paste);
  }

  void logLinesNewestFirstWithLimit() {
    // A fixed clock makes every time stamp 09:05:07, so whole lines can be compared.
    LogBook log([] { return QTime(9, 5, 7); });
    log.LogEntry("Export", "ok", kLogGreen);
    QCOMPARE(log.Lines().first(),
             QString("<B>09:05:07 </B> <FONT color=\"#008000\">Export ok</FONT><br>"));
    log.Clear();
    for (int i = 1; i <= 31; ++i) log.LogEntry("t", QString::number(i), kLogBlue);
    QCOMPARE(log.Lines().size(), 31);
    log.LogEntry("t", "32", kLogBlue);
    // The book holds 31 lines but trims back to 30 when a 32nd arrives. Entries 3 to 32 remain,
    // newest first.
    QCOMPARE(log.Lines().size(), 30);
    QVERIFY(log.Lines().first().contains("t 32"));
    // The '<' that follows the text pins "3" exactly, so "30" and "31" do not match.
    QVERIFY(log.Lines().last().contains("t 3<"));
    log.Clear();
    log.LogLines("Fehler", {"a", "b", "c"}, kLogRed);
    QCOMPARE(log.Lines().size(), 3);
    // LogLines writes in the order given, so the last line given ends up on top.
    QVERIFY(log.Lines()[0].contains("#ff0000\">Fehler c<"));
    QVERIFY(log.Lines()[2].contains("Fehler a<"));
    log.Clear();
    log.LogEntry("", "", kLogRed);
    QVERIFY(log.Lines().first().contains("\"> </FONT>"));
  }

  // 6 × 12 = 72 rows, placed around the 30 and 31 line bounds and far past them.
  void aBatchLeavesTheLinesOneByOneWould_data() {
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("batch");
    for (const int before : {0, 1, 17, 29, 30, 31})
      for (const int batch : {0, 1, 2, 3, 13, 29, 30, 31, 32, 33, 100, 401})
        QTest::addRow("%d then %d", before, batch) << before << batch;
  }
  // A batch must leave exactly the lines, trimming included, that logging each entry in turn would
  // leave.
  void aBatchLeavesTheLinesOneByOneWould() {
    QFETCH(int, before);
    QFETCH(int, batch);
    const auto clock = [] { return QTime(9, 5, 7); };
    LogBook single(clock), batched(clock);
    for (int i = 0; i < before; ++i) {
      single.LogEntry("alt", QString::number(i), kLogBlue);
      batched.LogEntry("alt", QString::number(i), kLogBlue);
    }
    std::vector<LogLine> lines;
    for (int i = 0; i < batch; ++i) {
      const uint32_t colour = i % 3 == 0 ? kLogRed : kLogBlue;
      single.LogEntry("neu", QString::number(i), colour);
      lines.push_back({"neu", QString::number(i), colour});
    }
    batched.LogBatch(lines);
    QCOMPARE(batched.Lines(), single.Lines());
  }

  void colourAttributes() {
    QCOMPARE(ColorAttribute(kLogGreen), QString("color=\"#008000\""));
    QCOMPARE(ColorAttribute(kLogRed), QString("color=\"#ff0000\""));
    QCOMPARE(ColorAttribute(kLogBlue), QString("color=\"#0000ff\""));
    // The bytes of the value come out reversed: 0x123456 becomes #563412.
    QCOMPARE(ColorAttribute(0x123456), QString("color=\"#563412\""));
  }

  void keyboardStartingLayout() {
    KeyboardModel k;
    QCOMPARE(k.KeyChar(1), QChar('a'));
    QCOMPARE(k.KeyCaption(49), QString("<bl>"));
    QCOMPARE(k.KeyCaption(50), QString("<bl>"));
    k.SetShift(true);
    QCOMPARE(k.KeyChar(1), QChar('A'));
    QCOMPARE(k.KeyChar(29), QChar(0xA3));  // pound sign
    QCOMPARE(k.KeyChar(39), QChar(0xAC));  // not sign
    QCOMPARE(k.KeyChar(43), QChar('@'));
    QCOMPARE(k.KeyChar(45), QChar('|'));
    QCOMPARE(k.KeyChar(49), QChar(' '));
    k.SetShift(false);
    QCOMPARE(k.KeyChar(45), QChar('\\'));
    QCOMPARE(k.KeyChar(43), QChar('\''));
    // Indexes 0 and 51 lie outside the table and give a null character.
    QCOMPARE(k.KeyChar(0), QChar());
    QCOMPARE(k.KeyChar(51), QChar());
  }

  void keyboardTypingScrambleAndClear() {
    ScriptedRandom random;
    KeyboardModel k(random);
    k.PressKey(1);
    k.SetShift(true);
    k.PressKey(2);
    k.PressKey(49);
    // Key 1 unshifted gives 'a'; after SetShift, key 2 gives 'B' and key 49 gives a space, and
    // shift stays on between presses.
    QCOMPARE(k.HiddenText(), QString("aB "));
    QCOMPARE(k.Stars(), QString("***"));
    std::multiset<ushort> before, after;
    for (const KeyPair& p : k.Table()) before.insert(p.plain.unicode());
    k.Scramble();
    for (const KeyPair& p : k.Table()) after.insert(p.plain.unicode());
    QCOMPARE(before, after);  // the characters move, none is lost
    int moved = 0;
    for (int i = 0; i < kKeyCount; ++i) moved += k.Table()[i].plain != StartingKeyTable()[i].plain;
    // With the scripted sequence, more than 25 keys change place; the result is the same on every
    // run.
    QVERIFY(moved > 25);
    for (const KeyPair& p : k.Table()) {  // pairs stay together
      bool found = false;
      for (const KeyPair& s : StartingKeyTable())
        found |= (s.plain == p.plain && s.shifted == p.shifted);
      QVERIFY(found);
    }
    k.Clear();
    QVERIFY(k.HiddenText().isEmpty());
    QVERIFY(k.Stars().isEmpty());
    const uint32_t colour = k.KeyTextColour();
    for (int shift : {0, 8, 16}) {
      const uint32_t c = (colour >> shift) & 0xFF;
      QVERIFY(c == 0 || c == 16);
    }
    QVERIFY(k.RandomCaption().size() < 50);
  }

  // 2000 draws over 50 values should reach more than 40 distinct ones; Random(0) and Random(1) can
  // only give 0.
  void systemRandomStaysInRange() {
    SystemRandom r;
    std::set<uint32_t> seen;
    for (int i = 0; i < 2000; ++i) {
      const uint32_t v = r.Random(50);
      QVERIFY(v < 50);
      seen.insert(v);
    }
    QVERIFY(seen.size() > 40);
    QCOMPARE(r.Random(0), 0u);
    QCOMPARE(r.Random(1), 0u);
  }
};

QTEST_GUILESS_MAIN(CommandsTest)
#include "commands_test.moc"
