// Filling the file list for a folder of 10,000 entries, against mdir listing the same
// folder of the plain image in the same run. The image and its container are made once
// with mkfs.fat, mtools and the container builder and kept in the build folder.
#include "browser/model/session/FolderView.h"
#include "browser/testing/WrappedContainer.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

using namespace vesp::browser;

namespace {

// FillFileList must yield kEntries + 1 items (checked after the fill runs), one more than the
// files made: 10001 for 10000.
constexpr int kEntries = 10000;
// mmd, mcopy, SetBrowseLocation, the find walk and mdir all use this one name, so every benchmark
// measures the same folder.
const char* const kFolder = "gross";

// Answers every prompt without a user: messages get No, text input gets nothing, and the password
// is accepted as "bench", the password the container is wrapped with in Make.
class NoPrompts final : public IPrompter {
 public:
  MessageAnswer ShowMessage(const MessageRequest&) override { return MessageAnswer::No; }
  // Answers with `file`, which stays empty until the fixture sets it to the container path just
  // before the open.
  std::optional<QString> ChooseOpenFile(const QString&, const QString&) override { return file; }
  std::optional<QString> InputText(const QString&, const QString&, const QString&) override {
    return std::nullopt;
  }
  PasswordAnswer AskPassword(const PasswordRequest&) override {
    PasswordAnswer a;
    a.accepted = true;
    a.typedText = QStringLiteral("bench");
    return a;
  }
  QString file;
};

// Starts `program`, discards its standard output and waits up to 600000 ms (ten minutes). It is
// true only on a normal exit with code 0, so a timeout or a crash counts as failure.
bool Run(const QString& program, const QStringList& args, const QString& cwd = QString()) {
  QProcess p;
  if (!cwd.isEmpty()) p.setWorkingDirectory(cwd);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("MTOOLS_SKIP_CHECK", "1");
  env.insert("LC_ALL", "C.UTF-8");
  p.setProcessEnvironment(env);
  p.setStandardOutputFile(QProcess::nullDevice());
  p.start(program, args);
  return p.waitForFinished(600000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Built once through Shared. `ready` becomes true only when every step has succeeded; any early
// return leaves it false, and each benchmark then skips.
struct Fixture {
  QString bin, image, container;
  std::unique_ptr<TTWLFlatEngine> engine;
  NoPrompts prompts;
  LogBook log;
  // Declared after engine, prompts and log, so it is destroyed before the objects it was
  // constructed with.
  std::unique_ptr<TBrowserSession> session;
  TFolderView* view = nullptr;  // the session's
  bool ready = false;

  Fixture() {
    // The build folder: the one above the folder holding this program.
    const QString build = qEnvironmentVariable(
        "VESP_BINARY_DIR",
        QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath())
                .dir()
                .absolutePath() +
            QStringLiteral("/.."));
    bin = build + "/bin/";
    const QString dir = build + "/bench_data";
    QDir().mkpath(dir);
    image = dir + "/list10000.img";
    container = dir + "/list10000.twly";
    // Only a missing container triggers Make; an image on its own is not reused. Make writes the
    // container under a ".part" name and renames it, so only a finished build counts as present on
    // the next run.
    if (!QFileInfo::exists(container) && !Make(dir)) return;
    engine = std::make_unique<TTWLFlatEngine>((bin + "TWLRawEngine.so").toStdString());
    if (!engine->IsLoaded()) return;
    session = std::make_unique<TBrowserSession>(*engine, prompts, log);
    // Set before the open, so that ChooseOpenFile answers with the container.
    prompts.file = container;
    session->acOpenLocalReadOnlyExecute();
    if (!session->State().volumeOpen) return;
    view = &session->View();
    view->SetBrowseLocation(QString::fromLatin1(kFolder), QStringLiteral("*"), false, false);
    ready = true;
  }
  // Clears the view pointer first, since it points into the session that is then unmounted.
  ~Fixture() {
    view = nullptr;
    if (session) session->acUnmountExecute();
  }

  // Writes 10000 files of i % 700 bytes each (file 1403 holds 3 bytes, file 700 is empty). It
  // makes a 64 MiB FAT32 image (mkfs.fat -C counts 1 KiB blocks), copies the files in, and wraps
  // the image.
  bool Make(const QString& dir) {
    const QString files = dir + "/list10000-files";
    QDir().mkpath(files);
    QStringList sources;
    for (int i = 0; i < kEntries; ++i) {
      // Short names: mtools makes a unique short name for every long one, which takes
      // quadratic time over a folder this size.
      const QString name = QString::asprintf("E%07d.TXT", i);
      QFile f(files + "/" + name);
      if (!f.open(QIODevice::WriteOnly)) return false;
      f.write(QByteArray(i % 700, 'e'));
      sources << name;
    }
    // Removes an image left by an earlier failed build before mkfs.fat -C creates a new one.
    QFile::remove(image);
    if (!Run("mkfs.fat", {"-C", "-F", "32", image, "65536"})) return false;
    if (!Run("mmd", {"-i", image, QStringLiteral("::") + kFolder})) return false;
    // Runs in the source folder, so all 10000 bare names go to a single mcopy call that targets
    // the folder.
    if (!Run("mcopy",
             QStringList{"-i", image} + sources + QStringList{QStringLiteral("::") + kFolder + "/"},
             files)) {
      return false;
    }
    // The sources are removed only when every tool has succeeded; after a failure they stay on
    // disk.
    QDir(files).removeRecursively();
    return vesp::browser::testing::WrapImage(image, container + ".part", {.password = "bench"}) &&
           QFile::rename(container + ".part", container);
  }
};

// A function-local static: the first benchmark to call it builds the fixture outside its timed
// loop, and it is destroyed after main returns.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// Mean seconds per run, read by main for the ratio. Each stays 0 when its benchmark skips, and
// then no ratio is printed. The library may call a benchmark several times; the last call's value
// remains.
double g_fill = 0, g_mdir = 0;

// Runs `body` once per iteration over the shared fixture; the mean seconds of one run.
double SecondsPerRun(benchmark::State& state, const std::function<bool(Fixture&)>& body) {
  Fixture& f = Shared();
  if (!f.ready) {
    state.SkipWithError("fixture not available");
    return 0;
  }
  // The wall time of the whole loop divided by the number of runs gives the value main compares.
  const auto start = std::chrono::steady_clock::now();
  int64_t runs = 0;
  for (auto _ : state) {
    if (!body(f)) state.SkipWithError("run failed");
    ++runs;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
         double(runs);
}

void BM_FillFileList10000(benchmark::State& state) {
  g_fill = SecondsPerRun(state, [](Fixture& f) {
    f.view->FillFileList();
    benchmark::DoNotOptimize(f.view->items.data());
    return true;
  });
  Fixture& f = Shared();
  // The count is checked after the loop; `view` is set whenever `ready` is true.
  if (f.ready && f.view->items.size() != kEntries + 1) state.SkipWithError("wrong entry count");
}

void BM_MdirOfThePlainImage(benchmark::State& state) {
  g_mdir = SecondsPerRun(state, [](Fixture& f) {
    // Each iteration starts a new mdir process, so process start-up is part of the reference time.
    return Run("mdir", {"-i", f.image, QStringLiteral("::") + kFolder});
  });
}

// The engine's part alone: the find walk over the folder.
void BM_EngineFindWalk10000(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ready) {
    state.SkipWithError("fixture not available");
    return;
  }
  // Walks with the session's open volume. The walk stops at 2 * kEntries = 20000 steps, so a walk
  // that never ends still finishes.
  for (auto _ : state) {
    TWLFindData* find = f.engine->TWLFindFirstA(f.session->State().volume, kFolder);
    int n = 0;
    for (; find && find->status == TWL_FIND_ENTRY && n < 2 * kEntries; ++n)
      f.engine->TWLFindNext(find);
    if (find) f.engine->TWLFindClose(find);
    benchmark::DoNotOptimize(n);
  }
}

// In registration order the find walk runs first, so the fixture, including any Make, is built
// before any timed loop. Each benchmark runs for at least one second.
BENCHMARK(BM_EngineFindWalk10000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FillFileList10000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_MdirOfThePlainImage)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

// Ratio = fill / mdir. For example, 0.030 s against 0.040 s gives 0.75, which meets the goal. The
// exit code is 0 whatever the result.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_fill > 0 && g_mdir > 0) {
    std::printf("RATIO browser_list_fill_10000: %.2f (goal <= 1.00)\n", g_fill / g_mdir);
  }
  return 0;
}
