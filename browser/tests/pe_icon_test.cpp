// The program icon reader against real programs from Debian (nsis-common's installer stubs)
// with wrestool as the reference, and against truncated and crafted files.
#include "browser/peicon/PeIconReader.h"
#include "browser/testing/WrappedContainer.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

using namespace vesp::browser;
using vesp::browser::testing::RunTool;
using vesp::browser::testing::ToolRun;

namespace {

// Installer stub programs as the Debian nsis-common package installs them; every test that reads
// them skips when the folder or file is absent.
const QString kStubs = QStringLiteral("/usr/share/nsis/Stubs");

// Runs the reader over bytes held in memory, with default limits unless a test passes its own. An
// empty vector is how every test below reads "no icon".
std::vector<uint8_t> IconOf(const QByteArray& file, const ProgramIconLimits& limits = {}) {
  ProgramBytesInMemory program(
      {reinterpret_cast<const uint8_t*>(file.constData()), static_cast<size_t>(file.size())});
  return ReadFirstProgramIcon(program, limits);
}

// Little-endian read: bytes 01 02 03 04 starting at `at` give 0x04030201. The caller keeps at + 3
// inside the array.
uint32_t Le32(const QByteArray& b, qsizetype at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
uint16_t Le16(const QByteArray& b, qsizetype at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}
// Writes the low byte first, the mirror of Le32, so a PutLe32 followed by Le32 gives back the same
// value.
void PutLe32(QByteArray& b, qsizetype at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void PutLe16(QByteArray& b, qsizetype at, uint16_t v) {
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}

// A smallest program: one ".rsrc" section at file offset 0x200 (virtual 0x1000) holding
// type 3 -> name 1 -> language 1033 -> one 40-byte 16x16 image of 4 bits.
constexpr int kRsrc = 0x200;
// Each directory is a 16-byte header plus one 8-byte entry, 24 = 0x18 bytes, so the name and
// language directories follow at 0x18 and 0x30. The 16-byte data entry at 0x48 puts the image at
// 0x58.
constexpr int kNameDir = 0x18, kLangDir = 0x30, kDataEntry = 0x48, kImage = 0x58;
QByteArray CraftedProgram() {
  // The file is 0x200 + 0x58 + 40 = 640 bytes and ends exactly at the image's last byte, which the
  // "image size beyond the file" row relies on.
  QByteArray b(kRsrc + kImage + 40, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  // Offset 60 holds where the PE signature starts; 64 places it right after the 64-byte DOS
  // header.
  PutLe32(b, 60, 64);
  b.replace(64, 4, QByteArray("PE\0\0", 4));
  PutLe16(b, 64 + 6, 1);   // one section
  PutLe16(b, 64 + 20, 0);  // no optional header
  // With no optional header, the section table starts at 64 + 4 + 20 = 88: name at 88, virtual
  // address at 100, raw size at 104 and raw offset at 108. The crafted rows below patch these same
  // offsets.
  b.replace(88, 8, QByteArray(".rsrc\0\0\0", 8));
  PutLe32(b, 88 + 12, 0x1000);
  PutLe32(b, 88 + 16, kImage + 40);
  PutLe32(b, 88 + 20, kRsrc);
  // Writes one directory with a single ID entry: the count at +14, the id at +16 and the offset at
  // +20. A set high bit in the offset marks a subdirectory; a clear one marks a data entry.
  auto dir = [&](int at, uint32_t id, uint32_t offset) {
    PutLe16(b, kRsrc + at + 14, 1);
    PutLe32(b, kRsrc + at + 16, id);
    PutLe32(b, kRsrc + at + 20, offset);
  };
  dir(0, 3, 0x80000000u | kNameDir);
  dir(kNameDir, 1, 0x80000000u | kLangDir);
  dir(kLangDir, 1033, kDataEntry);
  // The data entry holds a virtual address. 0x1000 + 0x58 maps through the section (virtual
  // 0x1000, raw 0x200) to file offset 0x258, the image.
  PutLe32(b, kRsrc + kDataEntry, 0x1000 + kImage);
  PutLe32(b, kRsrc + kDataEntry + 4, 40);
  // Image header: size 40, width 16, height 32 (twice the icon's height), one plane, 4 bits per
  // pixel.
  PutLe32(b, kRsrc + kImage, 40);
  PutLe32(b, kRsrc + kImage + 4, 16);
  PutLe32(b, kRsrc + kImage + 8, 32);
  PutLe16(b, kRsrc + kImage + 12, 1);
  PutLe16(b, kRsrc + kImage + 14, 4);
  return b;
}

}  // namespace

class PeIconTest : public QObject {
  Q_OBJECT
 private slots:
  void realPrograms_data() {
    QTest::addColumn<QString>("path");
    const QStringList stubs = QDir(kStubs).entryList(QDir::Files);
    for (const QString& name : stubs) {
      if (name != QStringLiteral("uninst")) QTest::newRow(qPrintable(name)) << kStubs + "/" + name;
    }
    // A row is added when the folder is missing or empty, so realPrograms reports a skip instead
    // of running with no data at all.
    if (stubs.isEmpty()) QTest::newRow("none") << QString();
  }

  // The image is the first icon resource as wrestool lists and extracts it; the header
  // agrees with the program's own icon group as wrestool writes it into an icon file.
  void realPrograms() {
    QFETCH(QString, path);
    if (path.isEmpty() || QStandardPaths::findExecutable("wrestool").isEmpty()) {
      QSKIP("needs nsis-common and icoutils");
    }
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray program = f.readAll();
    const std::vector<uint8_t> icon = IconOf(program);
    QVERIFY(!icon.empty());

    const ToolRun listing = RunTool("wrestool", {"-l", "-t", "3", path});
    QCOMPARE(listing.exitCode, 0);
    // wrestool -l lists one resource per line. The first line names the first icon through --name
    // and --language, which then select exactly that one for raw extraction.
    const QString first = QString::fromUtf8(listing.output.split('\n').first());
    const QRegularExpressionMatch m =
        QRegularExpression("--name=(\\S+) --language=(\\S+)").match(first);
    QVERIFY2(m.hasMatch(), qPrintable(first));
    const ToolRun extracted =
        RunTool("wrestool", {"-x", "--raw", "-t", "3", "--name=" + m.captured(1),
                             "--language=" + m.captured(2), path});
    QCOMPARE(extracted.exitCode, 0);
    const QByteArray& image = extracted.output;
    QVERIFY(!image.isEmpty());
    const QByteArray ours(reinterpret_cast<const char*>(icon.data()),
                          static_cast<qsizetype>(icon.size()));
    // Our icon file must be the icon-file header followed by exactly the raw image bytes, nothing
    // changed.
    QCOMPARE(ours.mid(kIconFileHeaderBytes), image);
    // Icon-file header: type 1 at offset 2, one image at 4, the image size at 14, and the image
    // offset 22 = 6-byte header + one 16-byte entry.
    QCOMPARE(Le16(ours, 2), 1);
    QCOMPARE(Le16(ours, 4), 1);
    QCOMPARE(Le32(ours, 14), static_cast<uint32_t>(image.size()));
    QCOMPARE(Le32(ours, 18), 22u);

    // Type 14 is the icon group. Extracted, it comes out as an icon file whose 16-byte entries
    // start at offset 6, with the bit count at +6, the size at +8 and the file offset at +12.
    const ToolRun groupRun = RunTool("wrestool", {"-x", "-t", "14", path});
    QCOMPARE(groupRun.exitCode, 0);
    const QByteArray& group = groupRun.output;
    QVERIFY(group.size() > 6);
    bool found = false;
    for (int i = 0; i < Le16(group, 4); ++i) {
      const qsizetype e = 6 + 16 * i;
      // The matching group entry is found by comparing the bytes it points to with the extracted
      // image, not by its position.
      if (group.mid(Le32(group, e + 12), Le32(group, e + 8)) != image) continue;
      found = true;
      QCOMPARE(ours[6], group[e + 0]);             // width
      QCOMPARE(ours[7], group[e + 1]);             // height
      QCOMPARE(Le16(ours, 12), Le16(group, e + 6));  // bit count
    }
    QVERIFY(found);

    QImage loaded;
    QVERIFY(loaded.loadFromData(ours, "ICO"));
    // A width byte of 0 stands for 256 in an icon-file entry.
    QCOMPARE(loaded.width(),
             static_cast<uint8_t>(ours[6]) == 0 ? 256 : static_cast<uint8_t>(ours[6]));
  }

  // Every prefix of a real program: no crash, and an icon only when it is whole.
  void truncatedPrograms() {
    QFile f(kStubs + "/zlib-x86-unicode");
    if (!f.open(QIODevice::ReadOnly)) QSKIP("needs nsis-common");
    const QByteArray program = f.readAll();
    const std::vector<uint8_t> whole = IconOf(program);
    QVERIFY(!whole.empty());
    int withIcon = 0;
    // Tries every 509th prefix length starting at 0. Any icon found in a prefix must equal the
    // whole file's icon, never a partial one.
    for (qsizetype n = 0; n < program.size(); n += 509) {
      const std::vector<uint8_t> icon = IconOf(program.left(n));
      if (!icon.empty()) {
        QCOMPARE(icon, whole);
        ++withIcon;
      }
    }
    // The empty prefix alone gives one length without an icon. The bound fails the test if every
    // prefix tried had yielded the icon.
    QVERIFY(withIcon < program.size() / 509);
  }

  void craftedPrograms_data() {
    QTest::addColumn<QByteArray>("program");
    QTest::addColumn<bool>("hasIcon");
    const QByteArray good = CraftedProgram();
    // Each row copies the good program and applies one change, so each expected failure has a
    // single cause.
    auto with = [&](auto change) {
      QByteArray b = good;
      change(b);
      return b;
    };
    QTest::newRow("well formed") << good << true;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("no MZ") << with([](QByteArray& b) { b[0] = 'X'; }) << false;
    QTest::newRow("wrong PE signature") << with([](QByteArray& b) { b[66] = 'X'; }) << false;
    QTest::newRow("PE header beyond the file")
        << with([](QByteArray& b) { PutLe32(b, 60, 0xFFFFFFF0u); }) << false;
    QTest::newRow("no sections") << with([](QByteArray& b) { PutLe16(b, 70, 0); }) << false;
    // The count claims a section table running far past the file, yet .rsrc is the first entry, so
    // an icon is still expected.
    QTest::newRow("65535 sections") << with([](QByteArray& b) { PutLe16(b, 70, 0xFFFF); }) << true;
    // Byte 89 is the 'r' of ".rsrc"; the name becomes ".xsrc".
    QTest::newRow("no .rsrc section") << with([](QByteArray& b) { b[89] = 'x'; }) << false;
    QTest::newRow("optional header beyond the file")
        << with([](QByteArray& b) { PutLe16(b, 84, 0xFFFF); }) << false;
    QTest::newRow("raw offset beyond the file")
        << with([](QByteArray& b) { PutLe32(b, 108, 0xFFFFFF00u); }) << false;
    // The type entry's id becomes 14 instead of 3, so the root holds an icon-group type but no
    // icon type.
    QTest::newRow("no icon type") << with([](QByteArray& b) { PutLe32(b, kRsrc + 16, 14); })
                                  << false;
    // The offset loses its high bit, so the icon type points at a data entry instead of a name
    // subdirectory.
    QTest::newRow("icon type without a subdirectory")
        << with([](QByteArray& b) { PutLe32(b, kRsrc + 20, kNameDir); }) << false;
    QTest::newRow("empty icon directory")
        << with([](QByteArray& b) { PutLe16(b, kRsrc + kNameDir + 14, 0); }) << false;
    // A directory that is its own child: the reader must end with no icon rather than descend
    // forever.
    QTest::newRow("name directory pointing to itself")
        << with([](QByteArray& b) { PutLe32(b, kRsrc + kNameDir + 20, 0x80000000u | kNameDir); })
        << false;
    // A cycle across two levels: the language level leads back to the name level.
    QTest::newRow("language directory pointing to the name directory")
        << with([](QByteArray& b) { PutLe32(b, kRsrc + kLangDir + 20, 0x80000000u | kNameDir); })
        << false;
    // The named count and the ID count are 0xFFFF each, claiming 131070 entries of 8 bytes, far
    // more than the 640-byte file holds.
    QTest::newRow("type directory with 131070 entries") << with([](QByteArray& b) {
      PutLe16(b, kRsrc + 12, 0xFFFF);
      PutLe16(b, kRsrc + 14, 0xFFFF);
    }) << false;
    // Address 0 lies below the section's virtual start of 0x1000, so it maps to no file offset.
    QTest::newRow("image address below the section")
        << with([](QByteArray& b) { PutLe32(b, kRsrc + kDataEntry, 0); }) << false;
    QTest::newRow("image address far beyond the file")
        << with([](QByteArray& b) { PutLe32(b, kRsrc + kDataEntry, 0xFFFFFFF0u); }) << false;
    // 41 bytes from offset 0x258 end at 641, one byte past the 640-byte file.
    QTest::newRow("image size beyond the file")
        << with([](QByteArray& b) { PutLe32(b, kRsrc + kDataEntry + 4, 41); }) << false;
    // A size of 2^32 - 1 must not wrap when added to the image's offset.
    QTest::newRow("image size 4 GiB - 1")
        << with([](QByteArray& b) { PutLe32(b, kRsrc + kDataEntry + 4, 0xFFFFFFFFu); }) << false;
    // 15 bytes stop just before the bit count's second byte at offset 15, which the header needs.
    QTest::newRow("image too short for its fields")
        << with([](QByteArray& b) { PutLe32(b, kRsrc + kDataEntry + 4, 15); }) << false;
  }

  void craftedPrograms() {
    QFETCH(QByteArray, program);
    QFETCH(bool, hasIcon);
    const std::vector<uint8_t> icon = IconOf(program);
    QCOMPARE(!icon.empty(), hasIcon);
    if (!hasIcon) return;
    const QByteArray b(reinterpret_cast<const char*>(icon.data()),
                       static_cast<qsizetype>(icon.size()));
    // 22-byte header plus the 40-byte image.
    QCOMPARE(b.size(), 22 + 40);
    QCOMPARE(static_cast<uint8_t>(b[6]), 16);  // width
    QCOMPARE(static_cast<uint8_t>(b[7]), 16);  // half the stored height
    QCOMPARE(static_cast<uint8_t>(b[8]), 16);  // 2^4 colours
    QCOMPARE(Le16(b, 10), 1);
    QCOMPARE(Le16(b, 12), 4);
    QCOMPARE(Le32(b, 14), 40u);
  }

  // The colour count byte: 2 to the bit count modulo 32, low byte only.
  void colourCountByte_data() {
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("expected");
    QTest::newRow("1") << 1 << 2;
    QTest::newRow("4") << 4 << 16;
    // 2^8 = 256 does not fit a byte; only its low byte, 0, is kept. Likewise 32 mod 32 = 0 gives
    // 1, and 36 mod 32 = 4 gives 16.
    QTest::newRow("8") << 8 << 0;
    QTest::newRow("32") << 32 << 1;
    QTest::newRow("36") << 36 << 16;
  }
  void colourCountByte() {
    QFETCH(int, bits);
    QFETCH(int, expected);
    std::vector<uint8_t> image(40, 0);
    // Byte 14 is the low byte of the image header's bit count; every other byte stays zero.
    image[14] = static_cast<uint8_t>(bits);
    QCOMPARE(int{MakeIconFile(image)[8]}, expected);
  }

  void entryBudget() {
    ProgramIconLimits tight;
    tight.maxEntriesRead = 2;  // the type level and the name level, not the language level
    QVERIFY(IconOf(CraftedProgram(), tight).empty());
    // Three entries cover one at each of the three levels, the least that reaches the image.
    tight.maxEntriesRead = 3;
    QVERIFY(!IconOf(CraftedProgram(), tight).empty());
  }
};

QTEST_GUILESS_MAIN(PeIconTest)
#include "pe_icon_test.moc"
