// The export jobs against real containers: a builder container over an mtools image is
// opened with the real engine, its entries exported, and what lands on disk compared with
// what `mcopy -s` takes out of the plain image.
#include "browser/testing/WrappedContainer.h"

#include "browser/model/base/LocalFiles.h"
#include "browser/model/session/BrowserSession.h"
#include "browser/model/session/FolderView.h"
#include "browser/model/transfers/ExportJobs.h"
#include "browser/model/transfers/ExportRegistry.h"
#include "browser/model/transfers/FatAction.h"
#include "browser/model/transfers/LocalExport.h"
#include "raw_engine/include/IRawVespVolume.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

using namespace vesp::browser;
using vesp::browser::testing::Bin;
using vesp::browser::testing::Run;
using vesp::browser::testing::ScriptedPrompter;
using vesp::browser::testing::Tool;
using vesp::browser::testing::WrapImage;

namespace {

// Fills every byte from the global generator, so no two test files share contents and a mixed-up
// copy is caught. QVERIFY inside this void helper only returns from the helper; the failure is
// still recorded for the running test.
void WriteRandom(const QString& path, qsizetype size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) bytes[i] = char(QRandomGenerator::global()->bounded(256));
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// Returns "<missing>" when the file can't be opened. A missing file then never compares equal to a
// real one, not even to the empty leer.dat.
QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Every file and folder below root, relative, with the file contents.
std::map<QString, QByteArray> TreeOf(const QString& root) {
  // Maps each path below root, relative and with forward slashes, to its bytes, with "<folder>"
  // for folders. Hidden and system entries are included. The guard stops after 100000 entries, so
  // a looping tree can't hang the test.
  std::map<QString, QByteArray> tree;
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                  QDirIterator::Subdirectories);
  for (int guard = 0; it.hasNext() && guard < 100000; ++guard) {
    const QString path = it.next();
    const QString rel = QDir(root).relativeFilePath(path);
    tree[rel] = QFileInfo(path).isDir() ? QByteArray("<folder>") : ReadAll(path);
  }
  return tree;
}

// A sector source over a plain image that fails reads of one sector.
class FaultySource : public IRawVespVolume {
 public:
  // Holds a whole image in memory. bad_ is the one sector index whose reads fail; an index past
  // the end, such as 0xFFFFFFFF, gives a source with no failing reads.
  FaultySource(QByteArray image, uint32_t badSector) : image_(std::move(image)), bad_(badSector) {}
  uint16_t BytesPerSector() override { return 512; }
  uint32_t SectorCount() override { return uint32_t(image_.size() / 512); }
  bool IsReadOnly() override { return true; }
  // The bounds check sums in 64 bits, so first + count can't wrap. Any request whose range covers
  // bad_ fails as a whole, including multi-sector reads that merely span it.
  bool ReadSectors(uint32_t first, uint32_t count, void* buffer) override {
    if (uint64_t(first) + count > SectorCount()) return false;
    if (first <= bad_ && bad_ < first + count) return false;
    std::memcpy(buffer, image_.constData() + qsizetype(first) * 512, size_t(count) * 512);
    return true;
  }
  // Read-only source: every write is refused.
  bool WriteSectors(uint32_t, uint32_t, const void*) override { return false; }

 private:
  QByteArray image_;
  uint32_t bad_;
};

// Lets the first opens through, then fails every open as an engine over a damaged
// container does.
PFN_TWLFileOpenA gRealFileOpen = nullptr;
// How many opens still pass through to the real function. It is set by the test before
// FailingFileOpen is installed.
int gOpensLeft = 0;
// Post-decrement: with gOpensLeft at 1, the first call reaches the real open and every later call
// returns TWL_INVALID_FILE.
TWLFileHandle FailingFileOpen(TWLVolumeHandle volume, const char* path, uint32_t flags) {
  if (gOpensLeft-- > 0) return gRealFileOpen(volume, path, flags);
  return TWL_INVALID_FILE;
}

// Little-endian 16-bit read, the byte order of the FAT boot-sector fields read below.
uint16_t Le16(const QByteArray& b, int at) {
  return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}

// A small FAT editor: finds a short entry by its 11-byte name and patches it.
qsizetype FindEntry(const QByteArray& image, const QByteArray& shortName) {
  // Directory entries sit on 32-byte boundaries, so a match off that grid is file data or part of
  // another field and is skipped. Returns the first aligned match, or -1 if there is none.
  for (qsizetype at = image.indexOf(shortName); at >= 0; at = image.indexOf(shortName, at + 1)) {
    if (at % 32 == 0) return at;
  }
  return -1;
}

}  // namespace

class ExportJobsTest : public QObject {
  Q_OBJECT
 private slots:
  // Skips when the engine library or one of the mtools programs is absent. It then builds the
  // image from a local tree, extracts the reference copy with mcopy and wraps the image into the
  // shared container.
  void initTestCase() {
    for (const QString& need : {Bin() + "TWLRawEngine.so"}) {
      if (!QFileInfo::exists(need)) QSKIP(qPrintable("needs " + need));
    }
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd"}) {
      // A Tool result equal to the bare name is taken to mean that the program wasn't found.
      if (Tool(tool) == tool) QSKIP(qPrintable(QString("needs ") + tool));
    }
    QVERIFY(work_.isValid());
    image_ = work_.filePath("plain.img");
    QVERIFY(Run("mkfs.fat", {"-C", "-n", "VESPTEST", image_, "16384"}));
    const QString src = work_.filePath("src");
    QDir().mkpath(src + "/Ordner/Unter/Tiefer");
    QDir().mkpath(src + "/Leer");
    // Sizes cover the edges: 0 bytes, 5 bytes, 513 bytes (one past a sector), 70000 bytes with a
    // long name, and 4 MiB + 17 bytes spanning many copy blocks.
    WriteRandom(src + "/top.txt", 3000);
    WriteRandom(src + "/fuenf.bin", 5);
    WriteRandom(src + "/leer.dat", 0);
    WriteRandom(src + "/gross.bin", 4 * 1024 * 1024 + 17);
    WriteRandom(src + "/Ordner/Langer Dateiname.txt", 70000);
    WriteRandom(src + "/Ordner/Unter/b.bin", 513);
    WriteRandom(src + "/Ordner/Unter/Tiefer/c.bin", 4096);
    // Each top-level entry is copied recursively into the image root. The folder Leer goes in
    // empty.
    for (const QString& name : QDir(src).entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
      QVERIFY(Run("mcopy", {"-s", "-i", image_, src + "/" + name, "::"}));
    }
    // The oracle: what mtools takes out of the plain image.
    reference_ = work_.filePath("reference");
    QDir().mkpath(reference_);
    // -n suppresses overwrite questions, so the extraction runs without a terminal.
    QVERIFY(Run("mcopy", {"-s", "-n", "-i", image_, "::*", reference_}));
    // An empty string comes back if wrapping failed. Every Fixture over it then fails its open
    // check.
    container_ = MakeContainer(image_, "Tresor.twly");
    // One engine is loaded for all tests. Each Fixture borrows it by reference, and the
    // function-pointer swap in unopenableFileEndsTheExportWithACount patches this shared instance.
    engine_ = std::make_unique<TTWLFlatEngine>(
        QFile::encodeName(Bin() + "TWLRawEngine.so").toStdString());
    QVERIFY(engine_->IsLoaded());
  }

  void multiExportMatchesMcopy() {
    Fixture f(*this, container_);
    const QString out = work_.filePath("multi");
    f.prompter.folders = {out};
    f.SelectAll();
    f.jobs.acExportMultiExecute();
    // The job runs in the background: busy is set right after the start. QTRY keeps the event loop
    // running for up to 60 s until the job has finished.
    QVERIFY(f.session.State().busy);
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    QVERIFY2(f.jobs.FJobErrors.isEmpty(), qPrintable(f.log.Html()));
    QVERIFY2(!f.log.Html().contains("Fehler"), qPrintable(f.log.Html()));
    const auto expected = TreeOf(reference_);
    const auto got = TreeOf(out);
    QCOMPARE(got.size(), expected.size());
    for (const auto& [rel, bytes] : expected) {
      QVERIFY2(got.count(rel), qPrintable(rel));
      QVERIFY2(got.at(rel) == bytes, qPrintable(rel));
    }
    // Every file is private and registered once.
    size_t files = 0;
    for (const auto& [rel, bytes] : got) {
      if (bytes == "<folder>") continue;
      ++files;
      // Exported copies carry no group or other permission bits; 0x0077 is the mask of those bits
      // in QFileDevice::Permissions.
      QCOMPARE(QFileInfo(out + "/" + rel).permissions() & 0x0077, QFileDevice::Permissions());
      QVERIFY(f.registry.Find(out + "/" + rel));
    }
    // The registry count equals the file count, so no file is recorded twice and none is left out.
    QCOMPARE(f.registry.Files().size(), files);
    QCOMPARE(f.log.Html().count("erfolgreich exportiert"), int(files));
    // After the job, the progress position returns to 0 and the action text is cleared.
    QCOMPARE(f.session.Status().progressPosition, 0);
    QVERIFY(f.session.Status().action.isEmpty());
  }

  void declinedStartsDoNothing() {
    Fixture f(*this, container_);
    // Only ".." is selected. The export must refuse before asking for a folder, so nothing is
    // logged and no job starts.
    f.jobs.selectedItems = [] {
      TFatItem parent;
      parent.name = "..";
      parent.isFolder = true;
      return std::vector<TFatItem>{parent};
    };
    f.jobs.acExportMultiExecute();
    QVERIFY(!f.session.State().busy);
    QVERIFY(f.log.Lines().isEmpty());
    // prompter.folders is empty here, so the folder question comes back unanswered and again no
    // job starts.
    f.SelectAll();  // the folder dialog cancelled
    f.jobs.acExportMultiExecute();
    QVERIFY(!f.session.State().busy);
    QVERIFY(f.registry.Files().empty());
  }

  void overwriteQuestionAnsweredEachWay() {
    struct Case {
      MessageAnswer answer;
      QByteArray topAfter;
      bool secondExported;
    };
    const QByteArray top = ReadAll(reference_ + "/top.txt");
    // No keeps the old file and goes on with fuenf.bin; Yes overwrites it; Cancel keeps it and
    // stops before fuenf.bin. Only one question is asked, because fuenf.bin doesn't exist in the
    // target yet.
    for (const Case& c : {Case{MessageAnswer::No, "alt", true}, Case{MessageAnswer::Yes, top, true},
                          Case{MessageAnswer::Cancel, "alt", false}}) {
      Fixture f(*this, container_);
      // Each answer gets its own target folder, numbered by the answer's value, so the cases don't
      // see each other's files.
      const QString out = work_.filePath("overwrite-%1").arg(int(c.answer));
      QDir().mkpath(out);
      QVERIFY(WriteStringToFile(out + "/top.txt", "alt"));
      f.prompter.folders = {out};
      f.prompter.messageAnswers = {c.answer};
      f.Select({"top.txt", "fuenf.bin"});
      f.jobs.acExportMultiExecute();
      QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
      QCOMPARE(f.prompter.MessageTexts(),
               QStringList{QString("Datei %1/top.txt existiert bereits. Überschreiben?").arg(out)});
      QCOMPARE(f.prompter.messages[0].caption, QString("Auswahl"));
      QCOMPARE(f.prompter.messages[0].buttons, MessageButtons::YesNoCancel);
      QCOMPARE(ReadAll(out + "/top.txt"), c.topAfter);
      QCOMPARE(QFileInfo::exists(out + "/fuenf.bin"), c.secondExported);
    }
  }

  void cancelMidCopyLeavesNothing() {
    Fixture f(*this, container_);
    const QString out = work_.filePath("cancel");
    f.prompter.folders = {out};
    f.Select({"gross.bin", "top.txt"});
    int syncs = 0;
    // viewChanged fires on every sync with the window. The cancel is sent from inside the second
    // sync while "Kopiere" is shown, so it lands while gross.bin is still being copied.
    f.session.viewChanged = [&] {
      if (f.session.State().busy && f.session.Status().action == "Kopiere" && ++syncs == 2) {
        f.session.CancelJob();  // what "Abbruch" does
      }
    };
    f.jobs.acExportMultiExecute();
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    QVERIFY(syncs >= 2);
    // A cancelled copy leaves no partial file, and top.txt, selected after gross.bin, is never
    // started: the folder stays empty and nothing is registered.
    QVERIFY(!QFileInfo::exists(out + "/gross.bin"));
    QVERIFY(!QFileInfo::exists(out + "/top.txt"));
    QVERIFY(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    QVERIFY(!f.log.Html().contains("erfolgreich"));
    QVERIFY(f.registry.Files().empty());
  }

  // Copies finished before a cancel are on disk: each is registered for the wiping and
  // logged, also those the work step had not yet handed to the window.
  void copiesBeforeACancelAreAllRegistered() {
    Fixture f(*this, container_);
    const QString out = work_.filePath("cancel-later");
    f.prompter.folders = {out};
    // gross.bin comes last. The cancel waits for a sync whose detail names it, so the three small
    // files have already finished by then.
    f.Select({"top.txt", "fuenf.bin", "leer.dat", "gross.bin"});
    int syncs = 0;
    f.session.viewChanged = [&] {
      if (f.session.State().busy && f.session.Status().action == "Kopiere" &&
          f.session.Status().detail.contains("gross.bin") && ++syncs == 2) {
        f.session.CancelJob();
      }
    };
    f.jobs.acExportMultiExecute();
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    QVERIFY(syncs >= 2);
    QVERIFY(!QFileInfo::exists(out + "/gross.bin"));
    for (const char* name : {"top.txt", "fuenf.bin", "leer.dat"}) {
      QVERIFY2(QFileInfo::exists(out + "/" + name), name);
      QVERIFY2(f.registry.Find(out + "/" + name), name);
    }
    QCOMPARE(f.registry.Files().size(), size_t(3));
    QCOMPARE(f.log.Html().count("erfolgreich exportiert"), 3);
  }

  void singleExportOpensAPrivateRegisteredCopy() {
    Fixture f(*this, container_);
    const QString temp = work_.filePath("temp-setting");
    QDir().mkpath(temp);
    // The temporary folder setting and the opener are replaced. Each open is only recorded and
    // reported as a success, so no program is started.
    f.jobs.tempFilePathSetting = [&] { return temp; };
    QStringList opened;
    f.registry.openFile = [&](const QString& p) {
      opened << p;
      return true;
    };
    f.Select({"top.txt"});
    // Two exports of the same entry must reuse one private copy: the same path is opened twice and
    // the registry keeps one record.
    for (int round = 0; round < 2; ++round) {
      f.jobs.StartSingleExport();
      QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    }
    QVERIFY2(f.jobs.FJobErrors.isEmpty() && !f.log.Html().contains("Fehler"),
             qPrintable(f.log.Html()));
    QCOMPARE(opened.size(), 2);
    QCOMPARE(opened[0], opened[1]);
    const QFileInfo copy(opened[0]);
    QCOMPARE(copy.fileName(), QString("top.txt"));
    // The container's own folder inside the private folder in the temporary folder.
    const QString privateFolder = QFileInfo(copy.absolutePath()).absolutePath();
    QCOMPARE(QFileInfo(privateFolder).absolutePath(), QFileInfo(temp).absoluteFilePath());
    for (const QString& folder : {privateFolder, copy.absolutePath()}) {
      struct stat st {};
      QCOMPARE(::stat(QFile::encodeName(folder).constData(), &st), 0);
      // Both the private folder and the container's folder must be mode 0700.
      QCOMPARE(st.st_mode & 0777, 0700u);
    }
    QCOMPARE(ReadAll(opened[0]), ReadAll(reference_ + "/top.txt"));
    QCOMPARE(f.registry.Files().size(), size_t(1));
    QCOMPARE(f.registry.Files()[0].VolumePath, QString("top.txt"));
    QCOMPARE(f.log.Html().count("erfolgreich exportiert"), 2);

    // A file in our folder that is not a registered copy is never overwritten.
    const QString planted = copy.absolutePath() + "/fuenf.bin";
    QVERIFY(WriteStringToFile(planted, "fremd"));
    f.Select({"fuenf.bin"});
    f.jobs.StartSingleExport();
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    QCOMPARE(ReadAll(planted), QByteArray("fremd"));
    QCOMPARE(opened.size(), 2);
    QVERIFY(f.log.Html().contains("nicht überschrieben"));

    // A 5-byte file is opened but never reaches 100 percent.
    QFile::remove(planted);
    // Clearing the log lets the following check see only this third export.
    f.log.Clear();
    f.jobs.StartSingleExport();
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    QCOMPARE(opened.size(), 3);
    QVERIFY(!f.log.Html().contains("erfolgreich"));
  }

  void hostileNamesAndCyclesStayInside() {
    // Only a starting value; it is read again from the patched copy once the two extra files are
    // in.
    QByteArray image = ReadAll(image_);
    // "AXB.TXT" gets the long name "a/b" (the checksum covers the short name only); a file in
    // Ordner is called ".."; folder Unter's subfolder TIEFER is bent back to Ordner.
    const QString src = work_.filePath("hostile-src");
    QDir().mkpath(src);
    const QString patched = work_.filePath("hostile.img");
    QVERIFY(QFile::copy(image_, patched));
    WriteRandom(src + "/AxB.txt", 10);
    WriteRandom(src + "/Zz.txt", 10);
    QVERIFY(Run("mcopy", {"-i", patched, src + "/AxB.txt", "::"}));
    QVERIFY(Run("mcopy", {"-i", patched, src + "/Zz.txt", "::Ordner"}));
    image = ReadAll(patched);
    // Rewrites the 13 UTF-16 name slots of the long-name entry just before a short entry: the
    // name's characters, one 0x0000 terminator, then 0xFFFF padding. For "a/b" that is slots 0–2
    // with the characters, slot 3 zero and slots 4–12 0xFFFF.
    auto patchLongName = [&](const QByteArray& shortName, const QString& longName) {
      const qsizetype entry = FindEntry(image, shortName);
      // Requires room for a long-name entry before the short entry. Byte 11 equal to 0x0F is the
      // attribute value that marks a FAT long-name entry.
      QVERIFY(entry >= 32);
      const qsizetype lfn = entry - 32;
      QCOMPARE(uint8_t(image[lfn + 11]), uint8_t(0x0F));
      const int offsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
      for (int i = 0; i < 13; ++i) {
        const uint16_t c = i < longName.size()    ? longName[i].unicode()
                           : i == longName.size() ? 0
                                                  : 0xFFFF;
        image[lfn + offsets[i]] = char(c & 0xFF);
        image[lfn + offsets[i] + 1] = char(c >> 8);
      }
    };
    patchLongName("AXB     TXT", "a/b");
    patchLongName("ZZ      TXT", "..");
    // Short names are 11 bytes, 8 for the name and 3 for the extension, padded with spaces.
    const qsizetype ordner = FindEntry(image, "ORDNER     ");
    const qsizetype tiefer = FindEntry(image, "TIEFER     ");
    QVERIFY(ordner > 0 && tiefer > 0);
    // Bytes 26–27 of a short entry hold the low word of its first cluster. Copying Ordner's makes
    // TIEFER point back at Ordner, which forms a cycle.
    image[tiefer + 26] = image[ordner + 26];
    image[tiefer + 27] = image[ordner + 27];
    {
      QFile out(patched);
      QVERIFY(out.open(QIODevice::WriteOnly));
      out.write(image);
    }
    Fixture f(*this, MakeContainer(patched, "hostile.twly"));
    const QString outer = work_.filePath("hostile-out");
    // The target is a subfolder of outer. Anything that escaped through "a/b", ".." or the cycle
    // would show up beside "ziel".
    const QString out = outer + "/ziel";
    f.prompter.folders = {out};
    f.SelectAll();
    QVERIFY(!f.session.View().items.empty());
    f.jobs.acExportMultiExecute();
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    const QString log = f.log.Html();
    // The log names entries by their container paths, with backslashes.
    QVERIFY2(log.contains("a/b ist als lokaler Dateiname ungültig"), qPrintable(log));
    QVERIFY2(log.contains("Ordner\\.. ist als lokaler Dateiname ungültig"), qPrintable(log));
    QVERIFY2(log.contains("Ordner\\Unter\\Tiefer verweist auf ein übergeordnetes"),
             qPrintable(log));
    // Nothing beside the chosen folder, and the sound part of the tree exported.
    QCOMPARE(QDir(outer).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"ziel"});
    QCOMPARE(ReadAll(out + "/Ordner/Unter/b.bin"), ReadAll(reference_ + "/Ordner/Unter/b.bin"));
    QVERIFY(!QFileInfo::exists(out + "/Ordner/Unter/Tiefer"));
    QVERIFY(!QFileInfo::exists(out + "/a"));
  }

  void fullTargetIsAnErrorAndLeavesNoCopy() {
    Fixture f(*this, container_);
    const QString out = work_.filePath("full");
    f.prompter.folders = {out};
    f.Select({"Ordner", "top.txt"});
    // A file-size limit plays the full disk: writes past it fail with EFBIG.
    struct rlimit old {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 65536;
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    f.jobs.acExportMultiExecute();
    // qWaitFor instead of QTRY: the limit and the handler must be restored before any QVERIFY can
    // return early from the test.
    const bool ended = QTest::qWaitFor([&] { return !f.session.State().busy; }, 60000);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    QVERIFY(ended);
    const QString log = f.log.Html();
    QVERIFY2(log.contains("Langer Dateiname.txt wurde nicht vollständig exportiert"),
             qPrintable(log));
    QVERIFY(!log.contains("Langer Dateiname.txt erfolgreich"));
    QVERIFY(!QFileInfo::exists(out + "/Ordner/Langer Dateiname.txt"));
    // A file left incomplete is removed and never registered.
    QVERIFY(f.registry.Find(out + "/Ordner/Langer Dateiname.txt") == nullptr);
    // The small files after it still arrive.
    QCOMPARE(ReadAll(out + "/top.txt"), ReadAll(reference_ + "/top.txt"));
    QCOMPARE(ReadAll(out + "/Ordner/Unter/b.bin"), ReadAll(reference_ + "/Ordner/Unter/b.bin"));
  }

  void readErrorInTheMiddleOfAFile() {
    // RTLD_NOLOAD hands back the library only because engine_ already loaded it, so VespOpenRaw
    // here comes from the same library the engine uses.
    auto openRaw = reinterpret_cast<PFN_VespOpenRaw>(dlsym(
        dlopen(QFile::encodeName(Bin() + "TWLRawEngine.so").constData(), RTLD_NOW | RTLD_NOLOAD),
        "VespOpenRaw"));
    QVERIFY(openRaw);
    const QByteArray image = ReadAll(image_);
    // Find gross.bin's first cluster through the engine over a sound source first.
    TWLVolumeHandle probe = openRaw(new FaultySource(image, 0xFFFFFFFFu));
    QVERIFY(probe != TWL_INVALID_VOLUME);
    uint32_t cluster = 0;
    // Lists the root through the engine to get gross.bin's first cluster. The loop is capped at
    // 100 entries.
    TWLFindData* find = engine_->TWLFindFirstA(probe, "");
    for (int i = 0; find && find->status == TWL_FIND_ENTRY && i < 100; ++i) {
      QString name;
      // displayName is UTF-16 with at most TWL_FIND_NAME_CHARS units, or fewer if a zero ends it.
      for (size_t c = 0; c < TWL_FIND_NAME_CHARS && find->displayName[c] != 0; ++c) {
        name.append(QChar(static_cast<char16_t>(find->displayName[c])));
      }
      if (name == "gross.bin") cluster = find->firstCluster;
      engine_->TWLFindNext(find);
    }
    if (find) engine_->TWLFindClose(find);
    engine_->VespClose(probe);
    QVERIFY(cluster >= 2);
    // Boot-sector fields at their FAT offsets: 11 bytes per sector, 13 sectors per cluster, 14
    // reserved sectors, 16 number of FATs, 17 root entries, 22 sectors per FAT.
    const int bytesPerSector = Le16(image, 11), perCluster = uint8_t(image[13]);
    const int reserved = Le16(image, 14), fats = uint8_t(image[16]), rootEntries = Le16(image, 17);
    const int fatSectors = Le16(image, 22);
    QCOMPARE(bytesPerSector, 512);
    // The data area starts after the reserved sectors, all FATs and the root folder. The root term
    // is entries × 32 bytes in 512-byte sectors, so 512 entries make 32 sectors.
    const uint32_t dataStart = uint32_t(reserved + fats * fatSectors + rootEntries * 32 / 512);
    // Clusters are numbered from 2. The added 2 MiB / 512 = 4096 sectors puts the bad sector 2 MiB
    // past the start of gross.bin's first cluster, well inside the file.
    const uint32_t bad = dataStart + (cluster - 2) * uint32_t(perCluster) + 2 * 1024 * 1024 / 512;

    // An empty container name skips the open, so the volume over the faulty source is attached
    // directly instead.
    Fixture f(*this, QString());
    TOpenedVolume faulty;
    faulty.handle = openRaw(new FaultySource(image, bad));
    QVERIFY(faulty.handle != TWL_INVALID_VOLUME);
    f.session.AttachVolume(faulty);
    f.session.FillFileList();
    const QString out = work_.filePath("readerror");
    f.prompter.folders = {out};
    f.Select({"gross.bin", "top.txt"});
    f.jobs.acExportMultiExecute();
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    const QString log = f.log.Html();
    QVERIFY2(log.contains("gross.bin wurde nicht vollständig exportiert"), qPrintable(log));
    QVERIFY(!log.contains("gross.bin erfolgreich"));
    QVERIFY(!QFileInfo::exists(out + "/gross.bin"));
    QVERIFY(f.registry.Find(out + "/gross.bin") == nullptr);
    QCOMPARE(ReadAll(out + "/top.txt"), ReadAll(reference_ + "/top.txt"));
    f.session.acUnmountExecute();
  }

  // A container that stops answering during an export: the export ends at the first file
  // it cannot open and says how many of the selection it left.
  void unopenableFileEndsTheExportWithACount() {
    Fixture f(*this, container_);
    const QStringList files = {"fuenf.bin", "leer.dat", "top.txt", "gross.bin"};
    f.Select(files);
    // The shared engine's open function is swapped for FailingFileOpen and put back after the job.
    // The first open is let through, so fuenf.bin is exported and leer.dat is the first file that
    // can't be opened.
    gRealFileOpen = engine_->TWLFileOpenA;
    gOpensLeft = 1;
    engine_->TWLFileOpenA = &FailingFileOpen;
    f.prompter.folders = {work_.filePath("damaged")};
    f.jobs.acExportMultiExecute();
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    engine_->TWLFileOpenA = gRealFileOpen;
    const QString log = f.log.Html();
    QVERIFY2(log.contains("fuenf.bin erfolgreich exportiert"), qPrintable(log));
    QVERIFY2(log.contains("Kann Datei leer.dat nicht öffnen! Fehlermeldung: "), qPrintable(log));
    // The count covers the failed file and everything after it: 4 selected − 1 exported = 3.
    QVERIFY2(log.contains(NotExportedLine(files.size() - 1)), qPrintable(log));
    QCOMPARE(NotExportedLine(3), QString("Von der Auswahl wurden 3 Dateien nicht exportiert!"));
    // The closing line uses singular wording for one file and plural wording otherwise.
    QCOMPARE(NotExportedLine(1), QString("Von der Auswahl wurde 1 Datei nicht exportiert!"));
  }

  void blockSizes() {
    // The cases pin the block size: small files in fast mode get 65536, 1000000 bytes get 100000,
    // 100000000 bytes get 655360. The other mode gets 4096.
    QCOMPARE(ExportBlockSize(true, 5), 65536u);
    QCOMPARE(ExportBlockSize(true, 100000000), 655360u);
    QCOMPARE(ExportBlockSize(true, 100000), 65536u);
    QCOMPARE(ExportBlockSize(true, 1000000), 100000u);
    QCOMPARE(ExportBlockSize(false, 100000000), 4096u);
  }

  void safeNames() {
    // Empty names, "." and "..", either separator and a NUL character are refused. Names that only
    // start with dots, such as "..." or "..x", are accepted.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) QVERIFY2(!IsSafeLocalName(bad), bad);
    QVERIFY(!IsSafeLocalName(QString(QChar(0)) + "x"));
    for (const char* good : {"...", ".hidden", "a b.txt", "..x"})
      QVERIFY2(IsSafeLocalName(good), good);
  }

  void createPrivateFileRefusesLinks() {
    const QString target = work_.filePath("victim");
    QVERIFY(WriteStringToFile(target, "keep"));
    const QString link = work_.filePath("link");
    QVERIFY(QFile::link(target, link));
    // A path that is a symbolic link yields -1, and the link's target keeps its contents.
    QCOMPARE(CreatePrivateFile(link), -1);
    QCOMPARE(ReadAll(target), QByteArray("keep"));
  }

  void registryKeepsOneRecordPerPathWithTheNewest() {
    TExportRegistry r;
    const QString p = work_.filePath("reg.txt");
    QVERIFY(WriteStringToFile(p, "x"));
    r.RegisterExportedFile(p, "A\\x.txt", false);
    r.RegisterExportedFile(p, "B\\x.txt", false);
    // A path with no file behind it isn't recorded. The two registrations of one path leave one
    // record holding the later volume path and a valid write time.
    r.RegisterExportedFile(work_.filePath("missing"), "C", true);
    QCOMPARE(r.Files().size(), size_t(1));
    QCOMPARE(r.Files()[0].VolumePath, QString("B\\x.txt"));
    QVERIFY(r.Files()[0].LastWrite.isValid());
  }

 private:
  // Members are built in declaration order, so prompter, log and registry exist before session and
  // jobs take references to them. The constructor opens the container with "pw" and clears the
  // messages from opening.
  struct Fixture {
    Fixture(ExportJobsTest& t, const QString& container)
        : session(*t.engine_, prompter, log), jobs(session, *t.engine_, prompter, log, registry) {
      if (container.isEmpty()) return;
      prompter.files = {container};
      prompter.passwords = {QString("pw")};
      session.acOpenLocalExecute();
      QVERIFY2(session.State().volumeOpen, qPrintable(prompter.MessageTexts().join("|")));
      prompter.messages.clear();
    }
    ~Fixture() {
      // Unmounts only when no job is still running. A test that fails mid-job leaves the volume as
      // it is.
      if (session.State().volumeOpen && !session.State().busy) session.acUnmountExecute();
    }
    void SelectAll() {
      // The lambda reads the view at call time, so it picks up whatever the list holds when the
      // job asks.
      jobs.selectedItems = [this] { return session.View().items; };
    }
    void Select(const QStringList& names) {
      // Items come in the order of names. A name with no entry is skipped, and every entry
      // matching a name is taken.
      jobs.selectedItems = [this, names] {
        std::vector<TFatItem> items;
        for (const QString& n : names) {
          for (const TFatItem& i : session.View().items) {
            if (i.name == n) items.push_back(i);
          }
        }
        return items;
      };
    }
    ScriptedPrompter prompter;
    LogBook log;
    TExportRegistry registry;
    TBrowserSession session;
    TExportJobs jobs;
  };

  QString MakeContainer(const QString& image, const QString& name) {
    const QString container = work_.filePath(name);
    // Returns an empty string if wrapping fails, which makes the Fixture's open check fail.
    if (!WrapImage(image, container)) {
      return QString();
    }
    return container;
  }

  QTemporaryDir work_;
  QString image_, container_, reference_;
  std::unique_ptr<TTWLFlatEngine> engine_;
};

QTEST_MAIN(ExportJobsTest)
#include "export_jobs_test.moc"
