// The eight list orders on small tables, and that each is a strict weak order.
#include "browser/model/session/ListOrder.h"

#include <QtTest>

using namespace vesp::browser;

namespace {

// Checks SortListItems and CompareListItems for list modes 0 to 8. Item builds a TFatItem with a
// lower-cased extension and a date at minutes past 10:00 on one day, or an invalid date for a
// negative minute, and Sorted sorts a copy by mode and returns the names. A data-driven test pins
// the order of a seven-entry table per mode. Another shows that tied keys compare as 0 and keep
// their listing order. A brute-force test checks reflexivity, antisymmetry and transitivity over
// all triples of a 24-item table.
TFatItem Item(const QString& name, bool folder, uint32_t size = 0, int minute = 0) {
  TFatItem i;
  i.name = name;
  i.isFolder = folder;
  i.size = size;
  const int dot = int(name.lastIndexOf('.'));
  // dot > 0 leaves a leading-dot name such as .profile without an extension, folders never get
  // one, and lower-casing lets X.GZ and x.gz share gz.
  if (!folder && dot > 0) i.extension = name.mid(dot + 1).toLower();
  // The minute is the only date difference between items; a negative minute gives an invalid
  // QDateTime for testing undated entries.
  i.date = minute < 0 ? QDateTime() : QDateTime(QDate(2020, 1, 1), QTime(10, minute));
  return i;
}

// Takes the vector by value, so the caller's table keeps its listing order.
QStringList Sorted(std::vector<TFatItem> items, int mode) {
  SortListItems(items, mode);
  QStringList names;
  for (const auto& i : items) names << i.name;
  return names;
}

}  // namespace

class ListOrderTest : public QObject {
  Q_OBJECT
 private slots:
  void orders_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("expected");
    // '..' heads every row and folders precede files. In name order A comes before a, and in the
    // size and type modes folders keep ascending name order while only the files follow the key.
    QTest::newRow("0 name up") << 0 << QStringList{"..", "A", "a", "b", "A.doc", "b.txt", "c"};
    QTest::newRow("1 name down") << 1 << QStringList{"..", "b", "a", "A", "c", "b.txt", "A.doc"};
    QTest::newRow("2 size up") << 2 << QStringList{"..", "A", "a", "b", "c", "A.doc", "b.txt"};
    QTest::newRow("3 size down") << 3 << QStringList{"..", "A", "a", "b", "b.txt", "A.doc", "c"};
    QTest::newRow("4 type up") << 4 << QStringList{"..", "A", "a", "b", "c", "A.doc", "b.txt"};
    QTest::newRow("5 type down") << 5 << QStringList{"..", "A", "a", "b", "b.txt", "A.doc", "c"};
    // Date modes order folders by date too: a, b and A are minutes 1, 5 and 6, while '..' stays
    // first despite minute 59.
    QTest::newRow("6 date up") << 6 << QStringList{"..", "a", "b", "A", "c", "A.doc", "b.txt"};
    QTest::newRow("7 date down") << 7 << QStringList{"..", "A", "b", "a", "b.txt", "A.doc", "c"};
    // A mode outside 0 to 7 falls back to ascending name.
    QTest::newRow("8 as 0") << 8 << QStringList{"..", "A", "a", "b", "A.doc", "b.txt", "c"};
  }
  void orders() {
    QFETCH(int, mode);
    QFETCH(QStringList, expected);
    // Listed so that no mode's expected order matches the input order.
    const std::vector<TFatItem> items = {Item("b.txt", false, 3000, 9), Item("b", true, 0, 5),
                                         Item("A.doc", false, 200, 8),  Item("A", true, 0, 6),
                                         Item("c", false, 10, 2),       Item("..", true, 0, 59),
                                         Item("a", true, 0, 1)};
    QCOMPARE(Sorted(items, mode), expected);
  }

  // Equal keys compare as 0 in both orders and keep their listing order.
  void equalKeysAreEqualAndStable() {
    // x and y differ only in name, so their size and date keys tie.
    const TFatItem x = Item("x.txt", false, 5, 3), y = Item("y.txt", false, 5, 3);
    for (int mode : {2, 3, 6, 7}) {
      QCOMPARE(CompareListItems(x, y, mode), 0);
      QCOMPARE(CompareListItems(y, x, mode), 0);
    }
    // On a tie the sort keeps y before x as given, so the sort is stable.
    QCOMPARE(Sorted({y, x}, 6), (QStringList{"y.txt", "x.txt"}));
    // Two undated items tie with each other, and comparing an undated item against a dated one
    // gives opposite signs in the two directions.
    const TFatItem bad = Item("bad.txt", false, 1, -1), bad2 = Item("bad2.txt", false, 1, -1);
    QCOMPARE(CompareListItems(bad, bad2, 6), 0);
    QCOMPARE(CompareListItems(bad, x, 6), -CompareListItems(x, bad, 6));
  }

  // Irreflexive, asymmetric and transitive in every mode over a mixed table.
  void everyModeIsAStrictWeakOrder() {
    std::vector<TFatItem> items;
    const QStringList names = {"..", "a",        "A",    "b",    "B.TXT", "b.txt",
                               "c",  ".profile", "x.gz", "X.GZ", "ä.txt", "Ä"};
    int n = 0;
    for (const QString& name : names) {
      for (bool folder : {false, true}) {
        // Sizes cycle 0 to 2 and every item with n % 4 == 0 is undated, so ties, undated entries,
        // case variants, a leading-dot name and non-ASCII names meet in every mode, each name as
        // both file and folder.
        items.push_back(Item(name, folder, uint32_t(n % 3), n % 4 == 0 ? -1 : n % 5));
        ++n;
      }
    }
    // Includes fallback mode 8; the triple loop makes 24³ = 13824 checks per mode.
    for (int mode = 0; mode < 9; ++mode) {
      for (const auto& a : items) {
        QCOMPARE(CompareListItems(a, a, mode), 0);
        for (const auto& b : items) {
          QCOMPARE(CompareListItems(a, b, mode), -CompareListItems(b, a, mode));
          for (const auto& c : items) {
            const int ab = CompareListItems(a, b, mode), bc = CompareListItems(b, c, mode);
            // Transitivity of <=, together with the antisymmetry checked above, makes each mode a
            // total preorder, which is what a sort needs.
            if (ab <= 0 && bc <= 0) QVERIFY(CompareListItems(a, c, mode) <= 0);
          }
        }
      }
    }
  }
};

QTEST_GUILESS_MAIN(ListOrderTest)
#include "list_order_test.moc"
