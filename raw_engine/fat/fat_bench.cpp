// Speed of the FAT layer against mtools on the same RAM-backed image: a 256 MiB file
// written and read (ours through an image-file source, mtools with mcopy), and 5000 files
// with similar long names created in one folder against mcopy of 500 such files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/fat/testing/sector_sources.h"
#include "raw_engine/fat/testing/tree_listing.h"
#include "raw_engine/fat/volume_ops.h"

using namespace VespRawDetail;
using namespace vesp::fat_testing;

namespace {

// Each 256 MiB pass moves 256 chunks of 1 MiB.
constexpr size_t kBigFile = 256u << 20;
constexpr size_t kChunk = 1u << 20;
// The names ratio compares raw times, so 5000 of ours are measured against 500 by mcopy.
constexpr int kManyOurs = 5000;
constexpr int kManyMtools = 500;

// Built once, on the first Work() call. It lives under /dev/shm (RAM) or /tmp if mkdtemp fails;
// mkdtemp rewrites the pattern in place, so the pattern then holds the created name. The 640 MiB
// FAT32 image with 8-sector clusters holds both 256 MiB copies.
struct Workspace {
  std::string dir;
  std::string bigImage, bigSource, bigOut, manyImage, manySources;
  Workspace() {
    char pattern[] = "/dev/shm/vesp-fat-bench-XXXXXX";
    dir = mkdtemp(pattern) ? pattern : "/tmp";
    bigImage = dir + "/big.img";
    bigSource = dir + "/source.bin";
    bigOut = dir + "/out.bin";
    manyImage = dir + "/many.img";
    manySources = dir + "/many";
    WriteWholeFile(bigSource, PatternBytes(kBigFile, 11));
    // One image holds both copies: mcopy's and ours.
    MakeFatImage(bigImage, 640u << 20, {"-F", "32", "-s", "8"});
    std::filesystem::create_directory(manySources);
    for (int i = 0; i < kManyMtools; ++i)
      WriteWholeFile(ManyName(manySources + "/", i), {'h', 'i', '\n'});
  }
  // Runs at static destruction after main returns, and ignores removal errors.
  ~Workspace() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  static std::string ManyName(const std::string& prefix, int i) {
    return prefix + "quarterly report of the year number " + std::to_string(i) + ".txt";
  }
};

Workspace& Work() {
  static Workspace w;
  return w;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best time of each benchmark; 0 until one is measured, which main takes to mean that no ratio
// can be printed.
double g_mcopyIn = 0, g_mcopyOut = 0, g_oursWrite = 0, g_oursRead = 0, g_mcopyMany = 0,
       g_oursMany = 0;

// A new FAT32 image of one-sector clusters each round, so every run creates its names in an empty
// volume.
void FreshImage(const std::string& path, uint64_t bytes) {
  MakeFatImage(path, bytes, {"-F", "32", "-s", "1"});
}

// Keeps the shortest time: starting from 0, a value of 1.2 s is taken, and a later 0.9 s replaces
// it.
double Best(double current, double value) {
  return current == 0 || value < current ? value : current;
}

void BM_McopyIn256MiB(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!McopyIn(Work().bigImage, Work().bigSource, "/ref.bin"))
      state.SkipWithError("mcopy failed");
    const double t = Seconds(start);
    state.SetIterationTime(t);
    g_mcopyIn = Best(g_mcopyIn, t);
  }
}

void BM_McopyOut256MiB(benchmark::State& state) {
  for (auto _ : state) {
    // The earlier output is removed so each round writes a new file.
    std::remove(Work().bigOut.c_str());
    const auto start = std::chrono::steady_clock::now();
    if (!McopyOut(Work().bigImage, "/ref.bin", Work().bigOut)) state.SkipWithError("mcopy failed");
    const double t = Seconds(start);
    state.SetIterationTime(t);
    g_mcopyOut = Best(g_mcopyOut, t);
  }
}

void BM_OursWrite256MiB(benchmark::State& state) {
  std::vector<uint8_t> chunk(kChunk);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      FileSectorSource source(Work().bigImage, false);
      auto volume = MountFatVolume(&source);
      const int in = open(Work().bigSource.c_str(), O_RDONLY | O_CLOEXEC);
      auto file = volume ? OpenFileStream(*volume, u"ours.bin", 6) : nullptr;
      bool ok = file && in >= 0;
      // The loop stops at the first short pread or failed write.
      for (off_t at = 0; ok && at < off_t(kBigFile); at += off_t(kChunk)) {
        ok = pread(in, chunk.data(), kChunk, at) == ssize_t(kChunk) &&
             file->Write(chunk.data(), uint32_t(kChunk));
      }
      if (in >= 0) close(in);
      if (!ok) state.SkipWithError("write failed");
    }
    const double t = Seconds(start);
    state.SetIterationTime(t);
    g_oursWrite = Best(g_oursWrite, t);
  }
}

// This reads ours.bin, which only BM_OursWrite256MiB writes, and it relies on that benchmark being
// registered and run earlier. The loop stops when Read returns 0, and the total must equal the
// full 256 MiB.
void BM_OursRead256MiB(benchmark::State& state) {
  std::vector<uint8_t> chunk(kChunk);
  for (auto _ : state) {
    std::remove(Work().bigOut.c_str());
    const auto start = std::chrono::steady_clock::now();
    {
      FileSectorSource source(Work().bigImage, true);
      auto volume = MountFatVolume(&source);
      const int out = open(Work().bigOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      auto file = volume ? OpenFileStream(*volume, u"ours.bin", 1) : nullptr;
      bool ok = file && out >= 0;
      size_t total = 0;
      while (ok) {
        const uint32_t got = file->Read(chunk.data(), uint32_t(kChunk));
        if (got == 0) break;
        ok = write(out, chunk.data(), got) == ssize_t(got);
        total += got;
      }
      if (out >= 0) close(out);
      if (!ok || total != kBigFile) state.SkipWithError("read failed");
    }
    const double t = Seconds(start);
    state.SetIterationTime(t);
    g_oursRead = Best(g_oursRead, t);
  }
}

// The image and its /many folder are prepared before the clock starts; one mcopy call takes all
// 500 sources and then the destination folder.
void BM_Mcopy500Names(benchmark::State& state) {
  for (auto _ : state) {
    FreshImage(Work().manyImage, 64u << 20);
    Mmd(Work().manyImage, "/many");
    std::vector<std::string> argv{"mcopy", "-i", Work().manyImage};
    for (int i = 0; i < kManyMtools; ++i)
      argv.push_back(Workspace::ManyName(Work().manySources + "/", i));
    argv.push_back("::/many/");
    const auto start = std::chrono::steady_clock::now();
    if (RunTool(argv, {}, 600).exitCode != 0) state.SkipWithError("mcopy failed");
    const double t = Seconds(start);
    state.SetIterationTime(t);
    g_mcopyMany = Best(g_mcopyMany, t);
  }
}

// Mounting, creating the folder, and creating and writing 5000 files of 3 bytes are all timed.
// Each file object is released at the end of its loop round.
void BM_Ours5000Names(benchmark::State& state) {
  const uint8_t content[3] = {'h', 'i', '\n'};
  for (auto _ : state) {
    FreshImage(Work().manyImage, 64u << 20);
    const auto start = std::chrono::steady_clock::now();
    {
      FileSectorSource source(Work().manyImage, false);
      auto volume = MountFatVolume(&source);
      bool ok = volume && MakeFolder(*volume, u"many");
      for (int i = 0; ok && i < kManyOurs; ++i) {
        auto file = OpenFileStream(*volume, Utf16(Workspace::ManyName("many\\", i)), 6);
        ok = file && file->Write(content, 3);
      }
      if (!ok) state.SkipWithError("creating files failed");
    }
    const double t = Seconds(start);
    state.SetIterationTime(t);
    g_oursMany = Best(g_oursMany, t);
  }
}

// Benchmarks run in registration order, so each write comes before the read of the same file.
BENCHMARK(BM_McopyIn256MiB)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursWrite256MiB)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_McopyOut256MiB)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursRead256MiB)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mcopy500Names)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours5000Names)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto ratio = [](const char* name, double value, const char* goal) {
    std::printf("RATIO %s: %.2f (goal %s)\n", name, value, goal);
  };
  // mcopy time divided by ours: mcopy at 2.0 s and ours at 1.6 s give 1.25, meeting the goal.
  if (g_oursWrite > 0 && g_mcopyIn > 0)
    ratio("fat_write_256MiB_vs_mcopy", g_mcopyIn / g_oursWrite, ">= 1.00");
  if (g_oursRead > 0 && g_mcopyOut > 0)
    ratio("fat_read_256MiB_vs_mcopy", g_mcopyOut / g_oursRead, ">= 1.00");
  // Ours divided by mcopy's: ours at 3 s for 5000 names against mcopy at 4 s for 500 gives 0.75,
  // meeting the goal.
  if (g_oursMany > 0 && g_mcopyMany > 0)
    ratio("fat_5000_names_time_vs_mcopy_500", g_oursMany / g_mcopyMany, "<= 1.00");
  return 0;
}
