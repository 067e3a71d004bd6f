// Export speed: a 256 MiB file and a folder of 2000 x 4 KiB files exported from an XTS
// builder container through the export job, in the same run against the core's table-path
// XTS decryption of 256 MiB (the engine's ceiling for the big file) and against mcopy
// taking the same data out of the plain image (the reference for the small files).
#include "browser/bench/BenchTiming.h"
#include "browser/model/session/BrowserSession.h"
#include "browser/model/session/FolderView.h"
#include "browser/model/transfers/ExportJobs.h"
#include "browser/model/transfers/ExportRegistry.h"
#include "browser/testing/WrappedContainer.h"

#include "crypto_core/cipher/cipher_codes.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace vesp::browser;
using namespace vesp::browser::testing;

namespace {

// Builds, in a temporary folder removed with Setup, a 256 MiB pattern file and 2000 files of 4096
// bytes. These go into a 320000 KiB FAT32 image that is wrapped with AES-XTS. `ok` holds only if
// every step succeeded.
struct Setup {
  QTemporaryDir work;
  QString image, container;
  bool ok = false;
  Setup() {
    image = work.filePath("plain.img");
    container = work.filePath("bench.twly");
    const QString src = work.filePath("src");
    QDir().mkpath(src + "/Viele");
    if (!vesp::browser::bench::WritePatternFile(src + "/gross.bin", 256)) return;
    const QByteArray small(4096, 's');
    for (int i = 0; i < 2000; ++i) {
      QFile f(src + QString("/Viele/d%1.bin").arg(i));
      if (!f.open(QIODevice::WriteOnly)) return;
      f.write(small);
    }
    ok = Run("mkfs.fat", {"-C", "-F", "32", image, "320000"}) &&
         Run("mcopy", {"-i", image, src + "/gross.bin", "::"}) &&
         Run("mcopy", {"-s", "-i", image, src + "/Viele", "::"}) &&
         WrapImage(image, container, {.cipherCode = VESP_CIPHER_AES_XTS});
    QDir(src).removeRecursively();
  }
};

// Set by main before any benchmark runs; every timing function dereferences it.
Setup* g_setup = nullptr;

// Copies out into a fresh folder under the work folder. The return value is computed before `out`
// is destroyed, so deleting the copies is not timed.
double TimeMcopy(const QStringList& args) {
  QTemporaryDir out(g_setup->work.filePath("m-XXXXXX"));
  QElapsedTimer t;
  t.start();
  QStringList all = {"-n", "-i", g_setup->image};
  all << args << out.path();
  if (!Run("mcopy", all)) return -1;
  return double(t.nsecsElapsed()) / 1e9;
}

// Each call loads its own engine and opens the container, untimed. The clock runs from the export
// action until the session is no longer busy, capped at 600000 ms.
double TimeExport(const QString& name) {
  const auto engine = LoadRawEngine();
  if (!engine->IsLoaded()) return -1;
  TExportRegistry registry;
  TWrappedContainer opened(*engine);
  TBrowserSession& session = opened.session;
  testing::ScriptedPrompter& prompter = opened.prompter;
  LogBook& log = opened.log;
  TExportJobs jobs(session, *engine, prompter, log, registry);
  if (!opened.Open(g_setup->container)) return -1;
  QTemporaryDir out(g_setup->work.filePath("e-XXXXXX"));
  prompter.folders = {out.path()};
  // Evaluated when the job asks for its selection: it keeps only the view items whose name equals
  // `name` exactly, either the big file or the whole Viele folder.
  jobs.selectedItems = [&] {
    std::vector<TFatItem> items;
    for (const TFatItem& i : session.View().items) {
      if (i.name == name) items.push_back(i);
    }
    return items;
  };
  QElapsedTimer t;
  t.start();
  jobs.acExportMultiExecute();
  // The job's own events wake the loop; it never spins beside the worker.
  QTimer guard;
  // Firing every 100 ms, the timer makes WaitForMoreEvents return, so the busy flag and the time
  // limit are checked again even when the job sends nothing.
  guard.start(100);
  while (session.State().busy && t.elapsed() < 600000) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  const double seconds = double(t.nsecsElapsed()) / 1e9;
  // A run counts only with no job errors and no "Fehler" in the log. A failed run returns -1,
  // which Best treats as failure.
  const bool clean = jobs.FJobErrors.isEmpty() && !log.Html().contains("Fehler");
  session.acUnmountExecute();
  return clean ? seconds : -1;
}

double Best(const std::function<double()>& f) { return vesp::browser::bench::Best(3, f); }

void BM_ExportBigFile(benchmark::State& state) {
  for (auto _ : state) {
    const double s = TimeExport("gross.bin");
    if (s < 0) state.SkipWithError("export failed");
    state.SetIterationTime(s);
  }
  // 256 MiB per iteration lets the library report throughput.
  state.SetBytesProcessed(int64_t(state.iterations()) * 256 * 1024 * 1024);
}
// The time is the export's own SetIterationTime value, over exactly one export.
BENCHMARK(BM_ExportBigFile)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ExportSmallFiles(benchmark::State& state) {
  for (auto _ : state) {
    const double s = TimeExport("Viele");
    if (s < 0) state.SkipWithError("export failed");
    state.SetIterationTime(s);
  }
}
BENCHMARK(BM_ExportSmallFiles)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Ratio = reference / export. For example, XTS 0.50 s against export 0.60 s gives 0.83, which
// meets ">= 0.80". Either time at or below 0 prints "failed".
int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication app(argc, argv);
  Setup setup;
  if (!setup.ok) {
    std::fprintf(stderr, "export bench: could not build its container\n");
    return 1;
  }
  g_setup = &setup;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const auto print = [](const char* name, double reference, double ours, const char* goal,
                        const char* what) {
    if (reference <= 0 || ours <= 0) {
      std::printf("RATIO %s: failed\n", name);
      return;
    }
    std::printf("RATIO %s: %.2f (goal %s; %s %.3f s, export %.3f s)\n", name, reference / ours,
                goal, what, reference, ours);
  };
  // Best of three rounds over the same 256 MiB the big export moves.
  const double xts =
      Best([] { return TimeXtsTablePath(g_setup->container, qint64(256) << 20, true); });
  const double big = Best([] { return TimeExport("gross.bin"); });
  const double mcopyBig = Best([] { return TimeMcopy({"::gross.bin"}); });
  print("export_256mib_vs_xts_table_path", xts, big, ">= 0.80", "table-path XTS decryption");
  print("export_256mib_vs_mcopy", mcopyBig, big, "none, for comparison", "mcopy");
  const double small = Best([] { return TimeExport("Viele"); });
  const double mcopySmall = Best([] { return TimeMcopy({"-s", "::Viele"}); });
  print("export_2000_small_files_vs_mcopy", mcopySmall, small, ">= 0.50", "mcopy");
  benchmark::Shutdown();
  return 0;
}
