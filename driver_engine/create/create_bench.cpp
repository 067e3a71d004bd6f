// Speed of creation against the system's own tools on the same file system, in the same
// run: a quick 4 GiB expandable container against mkfs.fat -F 32 on a sparse file, and a
// full 1 GiB container against dd writing 1 GiB (both end with fsync). Prints RATIO lines.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crypto_core/cipher/cipher_dispatch.h"
#include "crypto_core/format/random_pool.h"
#include "driver_engine/create/testing/run_tool.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/system/engine_flags.h"

namespace {

using vesp::creation::testing::RunTool;
using vesp::creation::testing::TempFolder;

// Ratios of our time to the reference's, one per pair of runs made back to back, so that
// the load of the machine weighs on both alike.
std::map<std::string, std::vector<double>>& Ratios() {
  static std::map<std::string, std::vector<double>> ratios;
  return ratios;
}

TempFolder& Folder() {
  static TempFolder folder;
  return folder;
}

template <typename Work>
double TimeOnce(const std::string& path, Work work) {
  unlink(path.c_str());
  sync();
  const auto start = std::chrono::steady_clock::now();
  const bool ok = work();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  unlink(path.c_str());
  return ok ? seconds : -1;
}

template <typename Ours, typename Reference>
void Paired(benchmark::State& state, const char* name, Ours ours, Reference reference) {
  const std::string ourPath = Folder().File("ours.twly");
  const std::string referencePath = Folder().File("reference.img");
  bool referenceFirst = true;
  for (auto _ : state) {
    // Who goes first alternates, so that neither always meets the other's writeback.
    double referenceSeconds = 0;
    double ourSeconds = 0;
    auto runReference = [&] {
      referenceSeconds = TimeOnce(referencePath, [&] { return reference(referencePath); });
    };
    auto runOurs = [&] { ourSeconds = TimeOnce(ourPath, [&] { return ours(ourPath); }); };
    if (referenceFirst) {
      runReference();
      runOurs();
    } else {
      runOurs();
      runReference();
    }
    referenceFirst = !referenceFirst;
    if (referenceSeconds <= 0 || ourSeconds <= 0) {
      state.SkipWithError("a run failed");
      return;
    }
    state.SetIterationTime(ourSeconds);
    Ratios()[name].push_back(ourSeconds / referenceSeconds);
  }
}

constexpr uint64_t kQuickKB = 4ull * 1024 * 1024;
constexpr uint64_t kFullKB = 1024ull * 1024;

void QuickExpandable4GiBAgainstMkfs(benchmark::State& state) {
  Paired(
      state, "create_quick_4gib_expandable_vs_mkfs_fat32",
      [](const std::string& path) {
        uint64_t sizeKB = kQuickKB;
        const int32_t expandable = 1;
        return CreateNewVolumeQuick(path.c_str(), "benchmark", &sizeKB, nullptr,
                                    TWL_CIPHER_AES256_XTS, &expandable, 0, 0, 0, 0, 0, 0) == 0;
      },
      [](const std::string& path) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const bool sized = fd >= 0 && ftruncate(fd, static_cast<off_t>(kQuickKB * 1024)) == 0;
        if (fd >= 0) close(fd);
        // mkfs.fat leaves its writes to the page cache; sync makes them durable as our
        // creation's fsync does.
        return sized && RunTool({"mkfs.fat", "-F", "32", path}).exitCode == 0 &&
               RunTool({"sync", path}).exitCode == 0;
      });
}

void Full1GiBAgainstDd(benchmark::State& state) {
  Paired(
      state, "create_full_1gib_vs_dd_fsync",
      [](const std::string& path) {
        uint64_t sizeKB = kFullKB;
        return CreateNewVolume(path.c_str(), "benchmark", &sizeKB, nullptr, TWL_CIPHER_AES256_XTS,
                               0, 0, 0, 0, 0, 0) == 0;
      },
      [](const std::string& path) {
        return RunTool({"dd", "if=/dev/zero", "of=" + path, "bs=1M", "count=1024", "conv=fsync",
                        "status=none"},
                       300)
                   .exitCode == 0;
      });
}

BENCHMARK(QuickExpandable4GiBAgainstMkfs)
    ->UseManualTime()
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Full1GiBAgainstDd)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

void PrintRatio(const char* name, double goal) {
  auto it = Ratios().find(name);
  if (it == Ratios().end() || it->second.empty()) {
    std::printf("RATIO %s: n/a (goal <= %.2f)\n", name, goal);
    return;
  }
  std::vector<double> r = it->second;
  std::sort(r.begin(), r.end());
  std::printf("RATIO %s: %.2f (goal <= %.2f)\n", name, r[r.size() / 2], goal);
}

}  // namespace

int main(int argc, char** argv) {
  vesp::crypto::SetAesNiAllowed(!vesp::driver::IsAesNiDisabled());
  if (vesp::crypto::StartRandomPool() != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintRatio("create_quick_4gib_expandable_vs_mkfs_fat32", 1.5);
  PrintRatio("create_full_1gib_vs_dd_fsync", 1.3);
  vesp::crypto::StopRandomPool();
  return 0;
}
