// No plain text of a file stays in the browser's memory once its container is closed: the
// window opens a container with the real engine, exports a file, closes the container with
// the copy wiped, and then every readable byte of this process (its heaps, its threads'
// stacks, the engine's memory) is searched for the file's contents.
//
// The test never holds the contents itself: it knows them only masked (each byte XOR a
// constant), writes the file from a buffer it wipes, and compares copies with cmp.
#include "browser/testing/WrappedContainer.h"

#include "browser/ui/mainwindow/MainWindow.h"
#include "browser/ui/panes/FolderPane.h"

#include <QAction>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

using namespace vesp::browser;
using vesp::browser::testing::Bin;
using vesp::browser::testing::Run;
using vesp::browser::testing::ScriptedPrompter;

namespace {

constexpr uint8_t kMask = 0x5C;
constexpr size_t kMarkerBytes = 64;
constexpr size_t kFileBytes = 12000;  // not a whole number of clusters

// The marker as the test holds it: masked.
std::array<uint8_t, kMarkerBytes> MaskedMarker() {
  std::array<uint8_t, kMarkerBytes> masked{};
  std::mt19937 random(20261217u);
  for (uint8_t& b : masked) b = static_cast<uint8_t>(random());
  return masked;
}

// Writes the file: the marker repeated, unmasked only in a buffer wiped right after.
bool WriteMarkerFile(const QString& path) {
  const auto masked = MaskedMarker();
  std::array<uint8_t, kFileBytes> plain;
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = masked[i % kMarkerBytes] ^ kMask;
  const int fd =
      ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const bool written = fd >= 0 && ::write(fd, plain.data(), plain.size()) == ssize_t(plain.size());
  if (fd >= 0) ::close(fd);
  explicit_bzero(plain.data(), plain.size());
  return written;
}

// Places in this process's readable memory that hold the marker, as "address in mapping"
// lines; the scan's own buffer is left out. -1 when the memory cannot be read.
int CountMarkers(QStringList* where) {
  constexpr size_t kChunk = 1 << 20;
  const size_t length = kChunk + kMarkerBytes;
  void* area = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return -1;
  auto* scan = static_cast<uint8_t*>(area);
  const auto ownStart = reinterpret_cast<uintptr_t>(area);
  const auto masked = MaskedMarker();
  std::ifstream maps("/proc/self/maps");
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  int found = mem >= 0 && maps ? 0 : -1;
  std::string line;
  while (found >= 0 && std::getline(maps, line)) {
    unsigned long long start = 0, end = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || line.find("[vvar") != std::string::npos ||
        line.find("[vsyscall]") != std::string::npos || start == ownStart)
      continue;
    for (unsigned long long at = start; at < end; at += kChunk) {
      const size_t want = size_t(std::min<unsigned long long>(end - at, length));
      const ssize_t got = pread(mem, scan, want, off_t(at));
      if (got <= 0) break;
      // Masked in place: a hit is where memory holds the marker itself.
      for (ssize_t i = 0; i < got; ++i) scan[i] ^= kMask;
      const size_t limit = std::min<size_t>(size_t(got), kChunk + kMarkerBytes - 1);
      for (const uint8_t* from = scan; from < scan + limit;) {
        const void* hit = memmem(from, size_t(scan + limit - from), masked.data(), masked.size());
        if (hit == nullptr) break;
        const size_t offset = size_t(static_cast<const uint8_t*>(hit) - scan);
        if (offset < kChunk) {
          ++found;
          if (where->size() < 20)
            *where << QString::asprintf("%llx in ", at + offset) + QString::fromStdString(line);
        }
        from = static_cast<const uint8_t*>(hit) + 1;
      }
    }
  }
  if (mem >= 0) ::close(mem);
  explicit_bzero(area, length);
  munmap(area, length);
  return found;
}

}  // namespace

class MemoryAfterCloseTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    for (const QString& need :
         {Bin() + "TWLRawEngine.so", Bin() + "util.so", Bin() + "twl_make_container"}) {
      if (!QFileInfo::exists(need)) QSKIP(qPrintable("needs " + need));
    }
    QVERIFY(work_.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(work_.path()));
    const QString image = work_.filePath("plain.img");
    QVERIFY(Run("mkfs.fat", {"-C", "-n", "VESPTEST", image, "8192"}));
    marker_ = work_.filePath("marker.bin");
    QVERIFY(WriteMarkerFile(marker_));
    QVERIFY(Run("mcopy", {"-i", image, marker_, "::geheim.bin"}));
    container_ = work_.filePath("Tresor.twly");
    QVERIFY(testing::WrapImage(image, container_));
  }

  // The scan finds a copy it is shown: it reads the places a copy could be in.
  void theScanFindsACopy() {
    QStringList where;
    QCOMPARE(CountMarkers(&where), 0);
    auto* copy = static_cast<uint8_t*>(malloc(kMarkerBytes));
    const auto masked = MaskedMarker();
    for (size_t i = 0; i < kMarkerBytes; ++i) copy[i] = masked[i] ^ kMask;
    const int found = CountMarkers(&where);
    explicit_bzero(copy, kMarkerBytes);
    free(copy);
    QCOMPARE(found, 1);
  }

  void exportAndCloseLeaveNoPlainText() {
    {
      ScriptedPrompter prompter;
      StartupOptions options;
      options.programFile = Bin() + "TWLZuvo";
      options.appDataDir = work_.filePath("config");
      QDir().mkpath(options.appDataDir);
      TfmVBMain w(prompter, options);
      QVERIFY(!w.StartupFailed());
      prompter.messages.clear();
      prompter.files = {container_};
      prompter.passwords = {QString("pw")};
      w.Action("acOpenLocal")->trigger();
      QVERIFY(w.Session()->State().volumeOpen);

      // The file exported.
      QTreeWidgetItem* file = nullptr;
      for (int i = 0; i < w.rightList->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = w.rightList->topLevelItem(i);
        const size_t index = row->data(0, Qt::UserRole).toULongLong();
        const auto& items = w.FolderPane()->View().items;
        const bool marker = index < items.size() &&
                            items[index].name.compare("geheim.bin", Qt::CaseInsensitive) == 0;
        row->setSelected(marker);
        if (marker) file = row;
      }
      QVERIFY(file);
      const QString out = work_.filePath("ziel");
      prompter.folders = {out};
      w.Action("acExportMulti")->trigger();
      QTRY_VERIFY_WITH_TIMEOUT(!w.Session()->State().busy, 60000);
      const QString exported =
          out + "/" + w.FolderPane()->View().items[file->data(0, Qt::UserRole).toULongLong()].name;
      QVERIFY(Run("cmp", {marker_, exported}));

      // Closed with the copies wiped, as the user chooses.
      prompter.wipeChoices = {QStringList{exported}};
      w.Action("acUnmount")->trigger();
      QTRY_VERIFY_WITH_TIMEOUT(!w.Session()->State().volumeOpen && !w.Session()->State().busy,
                               60000);
      QVERIFY(!QFileInfo::exists(exported));
      QStringList where;
      const int found = CountMarkers(&where);
      QVERIFY2(found == 0, qPrintable("plain text left after the close:\n" + where.join('\n')));
    }
    // And once the window has gone as well.
    QStringList where;
    const int found = CountMarkers(&where);
    QVERIFY2(found == 0, qPrintable("plain text left after the window:\n" + where.join('\n')));
  }

 private:
  QTemporaryDir work_;
  QString container_;
  QString marker_;
};

QTEST_MAIN(MemoryAfterCloseTest)
#include "memory_after_close_test.moc"
