// Import and wipe speed, each against its reference in the same run: a 256 MiB file
// imported into an XTS builder container against the core's table-path XTS encryption
// (the engine's ceiling) and against mcopy into the plain image; 2000 x 4 KiB files
// against mcopy, and the same with long names against our own 8.3 run; the wiping of
// 256 MiB of exported copies against two passes of dd conv=notrunc,fsync over the same
// files.
#include "browser/bench/BenchTiming.h"
#include "browser/model/session/BrowserSession.h"
#include "browser/model/transfers/ExportRegistry.h"
#include "browser/model/transfers/ImportJob.h"
#include "browser/model/transfers/WipeJob.h"
#include "browser/testing/TransferTools.h"
#include "browser/testing/WrappedContainer.h"

#include "crypto_core/cipher/cipher_codes.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace vesp::browser;
using namespace vesp::browser::testing;

namespace {

double Seconds(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e9; }

using vesp::browser::bench::Best;

// 256 MiB = 268435456 bytes, the size of the big source and of the engine-only write.
constexpr qint64 kBig = qint64(256) << 20;

// Unlike the export bench, the sources stay on disk, because each import round reads them again.
// The image is an empty 700000 KiB FAT32 image, wrapped with AES-XTS.
struct Setup {
  QTemporaryDir work;
  QString image, container, src, big, small, longNames;
  bool ok = false;
  Setup() {
    image = work.filePath("plain.img");
    container = work.filePath("bench.twly");
    src = work.filePath("src");
    big = src + "/gross.bin";
    small = src + "/Viele";
    longNames = src + "/Lang";
    QDir().mkpath(small);
    QDir().mkpath(longNames);
    if (!vesp::browser::bench::WritePatternFile(big, 256)) return;
    const QByteArray page(4096, 's');
    for (int i = 0; i < 2000; ++i) {
      QFile f(small + QString("/d%1.bin").arg(i));
      if (!f.open(QIODevice::WriteOnly)) return;
      f.write(page);
      // The number is padded to four digits: i = 7 gives "Bericht 0007 über Öl.txt".
      QFile named(longNames + QString("/Bericht %1 über Öl.txt").arg(i, 4, 10, QChar('0')));
      if (!named.open(QIODevice::WriteOnly)) return;
      named.write(page);
    }
    ok = Run("mkfs.fat", {"-C", "-F", "32", image, "700000"}) &&
         WrapImage(image, container, {.cipherCode = VESP_CIPHER_AES_XTS});
  }
};

Setup* g = nullptr;

// The job runs on its worker; the window thread serves its calls until it ends.
void WaitWhile(const std::function<bool()>& busy) {
  QElapsedTimer t;
  t.start();
  QTimer guard;
  guard.start(100);
  while (busy() && t.elapsed() < 900000)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// The wipe setting is fixed at Never. Only the import is timed. `cleanup` names what is removed
// afterwards: a name with a dot is deleted as a file ("gross.bin"), any other is removed as a
// folder ("Viele", "Lang").
double TimeImport(const QString& source, const char* cleanup) {
  const auto loaded = LoadRawEngine();
  TTWLFlatEngine& engine = *loaded;
  if (!engine.IsLoaded()) return -1;
  TExportRegistry registry;
  TWrappedContainer opened(engine);
  TBrowserSession& session = opened.session;
  session.wipeSetting = [] { return TriChoice::Never; };
  TImportJob job(session, engine, opened.log, registry);
  if (!opened.Open(g->container)) return -1;
  QElapsedTimer t;
  t.start();
  job.StartWith({source});
  WaitWhile([&] { return session.State().busy; });
  const double s = Seconds(t);
  const bool clean = job.LastErrors().isEmpty();
  // Prints the job's errors to stderr, so a failed round shows its cause.
  if (!clean) std::fprintf(stderr, "%s\n", qPrintable(job.LastErrors().join("\n")));
  // Untimed: the container is emptied again for the next round.
  if (QByteArray(cleanup).contains('.')) {
    // The results of the removal are not checked here; ContainerClean's fsck run later covers what
    // the imports and removals left.
    engine.TWLFileDeleteA(session.State().volume, cleanup);
  } else {
    engine.TWLRemoveDirectoryA(session.State().volume, cleanup);
  }
  session.acUnmountExecute();
  // The session is unmounted even for a failed round, which then returns -1.
  return clean ? s : -1;
}

// The bench's container opened through the engine alone, without a session; closed at
// the end of the scope.
struct RawVolume {
  std::unique_ptr<TTWLFlatEngine> engine = LoadRawEngine();
  TWLVolumeHandle volume = TWL_INVALID_VOLUME;
  RawVolume() {
    int32_t error = 0;
    if (engine->IsLoaded())
      volume =
          engine->VespOpenA(QFile::encodeName(g->container).constData(), "pw", 0, 0, 0, &error);
  }
  ~RawVolume() {
    if (volume != TWL_INVALID_VOLUME) engine->VespClose(volume);
  }
  bool ok() const { return volume != TWL_INVALID_VOLUME; }
};

// The engine alone: the same bytes written from memory in the import's block size, to tell
// the job's own share from the engine's.
double TimeEngineWrite() {
  RawVolume raw;
  if (!raw.ok()) return -1;
  TTWLFlatEngine& engine = *raw.engine;
  const TWLVolumeHandle volume = raw.volume;
  // 655360 bytes = 640 KiB. 268435456 / 655360 = 409.6, so 409 full blocks are written, then a
  // last block of 393216 bytes, by way of the min below.
  std::vector<char> block(655360, 'x');
  QElapsedTimer t;
  t.start();
  const TWLFileHandle h = engine.TWLFileOpenA(volume, "roh.bin", TWL_OPEN_WRITE);
  bool ok = h != TWL_INVALID_FILE;
  for (qint64 done = 0; ok && done < kBig; done += qint64(block.size())) {
    const uint32_t n = uint32_t(std::min<qint64>(qint64(block.size()), kBig - done));
    ok = engine.TWLFileWrite(h, block.data(), n) == n;
  }
  if (h != TWL_INVALID_FILE) engine.TWLFileClose(h);
  const double s = Seconds(t);
  // The file is deleted after the clock stops.
  engine.TWLFileDeleteA(volume, "roh.bin");
  return ok ? s : -1;
}

// The engine calls the import must make for the 2000 small files, from memory: the entry
// made, written and closed, its size checked, its creation and last-write times set. The
// rest of the import's time is the job's own.
double TimeEngineSmallFiles() {
  RawVolume raw;
  if (!raw.ok()) return -1;
  TTWLFlatEngine& engine = *raw.engine;
  const TWLVolumeHandle volume = raw.volume;
  const std::vector<char> page(4096, 's');
  const TWLDateTime when{2001, 2, 3, 4, 5, 6, 0};
  QElapsedTimer t;
  t.start();
  // The folder is made inside the timed part. `ok` stops the loop at the first failure; the two
  // date calls do not affect it.
  bool ok = engine.TWLMakeDirectoryA(volume, "Roh");
  for (int i = 0; ok && i < 2000; ++i) {
    const QByteArray path = QString("Roh\\d%1.bin").arg(i).toUtf8();
    const TWLFileHandle h = engine.TWLFileOpenA(volume, path.constData(), TWL_OPEN_WRITE);
    ok = h != TWL_INVALID_FILE && engine.TWLFileWrite(h, page.data(), 4096) == 4096;
    if (h != TWL_INVALID_FILE) engine.TWLFileClose(h);
    // The size is checked after the close, through the path.
    ok = ok && engine.TWLFileGetSizeA(volume, path.constData()) == 4096;
    engine.TWLFileSetDateTimeA(volume, path.constData(), TWL_TIME_CREATED, &when);
    engine.TWLFileSetDateTimeA(volume, path.constData(), TWL_TIME_LAST_WRITE, &when);
  }
  const double s = Seconds(t);
  engine.TWLRemoveDirectoryA(volume, "Roh");
  return ok ? s : -1;
}

// Each round copies the empty image with cp --sparse=always, untimed, so every mcopy writes into a
// fresh image. Only the mcopy itself is timed.
double TimeMcopy(const QStringList& args) {
  const QString copy = g->work.filePath("mcopy.img");
  QFile::remove(copy);
  if (!Run("cp", {"--sparse=always", g->image, copy})) return -1;
  QElapsedTimer t;
  t.start();
  QStringList all = {"-i", copy};
  all << args;
  if (!Run("mcopy", all)) return -1;
  const double s = Seconds(t);
  QFile::remove(copy);
  return s;
}

// With false, as opposed to the export bench's true, matching the "encryption" label in main.
double TimeXtsEncrypt() { return TimeXtsTablePath(g->container, kBig, false); }

// Four files of 64 x 1 MiB of 'c' make the 256 MiB. An open failure returns an empty list, which
// callers treat as failure.
QStringList MakeCopies(const QString& folder) {
  QDir().mkpath(folder);
  QStringList files;
  QByteArray block(1 << 20, 'c');
  for (int i = 0; i < 4; ++i) {
    const QString path = folder + QString("/kopie%1.bin").arg(i);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return {};
    for (int m = 0; m < 64; ++m) f.write(block);
    f.close();
    files << path;
  }
  return files;
}

// The engine is built from a path that is not expected to exist; the wipe works on the four files
// registered as exported. A round counts only if every file is gone and the job reported no
// errors.
double TimeWipe() {
  const QStringList files = MakeCopies(g->work.filePath("copies"));
  if (files.isEmpty()) return -1;
  TTWLFlatEngine engine("/nonexistent/TWLRawEngine.so");
  testing::ScriptedPrompter prompter;
  LogBook log;
  TExportRegistry registry;
  TBrowserSession session(engine, prompter, log);
  TWipeJob job(session, prompter, log, registry);
  job.wipeSetting = [] { return TriChoice::Automatic; };
  for (const QString& f : files) registry.RegisterExportedFile(f, "x", false);
  QElapsedTimer t;
  t.start();
  job.Start();
  WaitWhile([&] { return session.State().busy; });
  const double s = Seconds(t);
  for (const QString& f : files) {
    if (QFile::exists(f)) return -1;
  }
  return job.LastErrors().isEmpty() ? s : -1;
}

// Two passes of zeros over each file, eight dd processes in all. notrunc keeps each file's size
// and fsync forces each pass to disk. The files are removed after the clock stops.
double TimeDd() {
  const QStringList files = MakeCopies(g->work.filePath("dd"));
  if (files.isEmpty()) return -1;
  QElapsedTimer t;
  t.start();
  for (int pass = 0; pass < 2; ++pass) {
    for (const QString& f : files) {
      if (!Run("dd", {"if=/dev/zero", "of=" + f, "bs=1M", "count=64", "conv=notrunc,fsync",
                      "status=none"})) {
        return -1;
      }
    }
  }
  const double s = Seconds(t);
  for (const QString& f : files) QFile::remove(f);
  return s;
}

// The container after every import and clean-up of the run, as fsck.fat sees it.
bool ContainerClean() {
  const QString plain = g->work.filePath("check.img");
  QByteArray report;
  const bool clean = UnwrapImage(g->container, plain) && FsckClean(plain, &report);
  QFile::remove(plain);
  std::printf("fsck.fat -n after the imports: %s\n", clean ? "clean" : "NOT CLEAN");
  if (!clean) std::fprintf(stderr, "%s\n", report.constData());
  return clean;
}

// Ratio = reference / ours. A failed side, -1 from Best or 0, prints "failed" instead.
void Print(const char* name, double reference, double ours, const char* goal, const char* what) {
  if (reference <= 0 || ours <= 0) {
    std::printf("RATIO %s: failed\n", name);
    return;
  }
  std::printf("RATIO %s: %.2f (goal %s; %s %.3f s, ours %.3f s)\n", name, reference / ours, goal,
              what, reference, ours);
}

}  // namespace

// With "small", "long" or "big" as argument it runs that one import. Otherwise it runs the full
// set. Only a container that fsck finds not clean sets exit code 1; failed ratios do not.
int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication app(argc, argv);
  Setup setup;
  if (!setup.ok) {
    std::fprintf(stderr, "import/wipe bench: could not build its container\n");
    return 1;
  }
  g = &setup;
  // "small", "long" or "big": that import alone, for a profiler.
  const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  if (only == "small" || only == "long" || only == "big") {
    const double s = only == "small"  ? TimeImport(g->small, "Viele")
                     : only == "long" ? TimeImport(g->longNames, "Lang")
                                      : TimeImport(g->big, "gross.bin");
    std::printf("import %s: %.3f s\n", qPrintable(only), s);
    // When the import failed, ContainerClean is not run, because of the short-circuit.
    return s < 0 || !ContainerClean() ? 1 : 0;
  }
  const double xts = Best(3, TimeXtsEncrypt);
  const double importBig = Best(2, [] { return TimeImport(g->big, "gross.bin"); });
  const double mcopyBig = Best(2, [] { return TimeMcopy({g->big, "::"}); });
  Print("import_256mib_vs_xts_table_path", xts, importBig, ">= 0.80", "table-path XTS encryption");
  Print("import_256mib_vs_mcopy", mcopyBig, importBig, "none, for comparison", "mcopy");
  const double engineBig = Best(2, TimeEngineWrite);
  Print("import_256mib_vs_engine_write_alone", engineBig, importBig, "none, the job's own share",
        "TWLFileWrite from memory");
  Print("engine_write_alone_vs_xts_table_path", xts, engineBig, "none, the engine's share",
        "table-path XTS encryption");
  const double importSmall = Best(2, [] { return TimeImport(g->small, "Viele"); });
  const double mcopySmall = Best(2, [] { return TimeMcopy({"-s", g->small, "::"}); });
  Print("import_2000_small_files_vs_mcopy", mcopySmall, importSmall, ">= 0.50", "mcopy");
  const double engineSmall = Best(2, TimeEngineSmallFiles);
  Print("import_2000_small_files_vs_engine_calls_alone", engineSmall, importSmall,
        "none, the job's own share", "the same engine calls from memory");
  Print("engine_calls_alone_vs_mcopy", mcopySmall, engineSmall, "none, the engine's share",
        "mcopy");
  const double importLong = Best(2, [] { return TimeImport(g->longNames, "Lang"); });
  Print("import_2000_long_names_vs_8.3_names", importSmall, importLong,
        "none, for comparison (mcopy is far slower on long names)", "our 8.3 import");
  // Checked after every import and before the wipe, which touches only files outside the
  // container.
  const bool clean = ContainerClean();
  // Scales the 256 MiB XTS time to 2000 x 4096 = 8192000 bytes = 7.8125 MiB (8000 KiB). XTS 0.512
  // s gives 0.002 s per MiB, or 0.015625 s.
  Print("import_2000_small_files_vs_xts_table_path", xts / 256.0 * (2000.0 * 4096 / (1 << 20)),
        importSmall, "none, the ceiling for their bytes", "table-path XTS for 8000 KiB");
  const double wipe = Best(2, TimeWipe);
  const double dd = Best(2, TimeDd);
  Print("wipe_256mib_copies_vs_dd_two_passes", dd, wipe, ">= 0.50", "dd conv=notrunc,fsync x2");
  return clean ? 0 : 1;
}
