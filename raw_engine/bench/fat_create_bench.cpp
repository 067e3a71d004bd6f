// Creating many small files through the driverless engine's exports alone (open-create,
// write, close) over an XTS container, against mcopy -s of the same files from a local
// folder into the plain image of the same empty volume, in the same run. Short names are
// compared with mcopy; long names ("Bericht 0001 über Öl.txt") with our own short-name
// run, as mcopy itself takes minutes for thousands of long names in one folder. Every
// run's volume is checked with fsck.fat -n afterwards.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto_core/testing/container_builder.h"
#include "raw_engine/bench/bench_fixture.h"
#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/include/TWLRawEngine.h"

namespace {

namespace ft = vesp::fat_testing;

using VespRawDetail::bench::kPassword;
constexpr int kFiles = 2000;
constexpr uint32_t kFileBytes = 4096;
constexpr int kRounds = 3;
// The folder of many entries: every creation reads the whole folder, so this row shows
// whether that walk stays cheap per entry as the folder grows (4x the files: goal <= 5x
// the time).
constexpr int kManyFiles = 8000;
constexpr int kManyRounds = 3;

struct Workspace {
  std::string dir, image, container, sources, scratch;
  uint64_t containerStart = 0;
  ~Workspace() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

std::string ShortName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "DOC%05d.TXT", i);
  return name;
}

std::string LongName(int i) {
  char number[8];
  std::snprintf(number, sizeof number, "%04d", i);
  return std::string("Bericht ") + number + " über Öl.txt";
}

std::unique_ptr<Workspace> MakeWorkspace() {
  auto w = std::make_unique<Workspace>();
  char tmpl[] = "/dev/shm/vesp-create-bench-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (made == nullptr) return nullptr;
  w->dir = made;
  w->image = w->dir + "/plain.img";
  w->container = w->dir + "/bench.twly";
  w->sources = w->dir + "/Neu";
  w->scratch = w->dir + "/scratch.img";
  if (!ft::MakeFatImage(w->image, 400u << 20, {"-F", "32", "-s", "8"})) return nullptr;
  std::filesystem::create_directory(w->sources);
  const std::vector<uint8_t> bytes(kFileBytes, 0x41);
  for (int i = 0; i < kFiles; ++i) {
    if (!ft::WriteWholeFile(w->sources + "/" + ShortName(i), bytes)) return nullptr;
  }
  if (!VespRawDetail::bench::WrapInXtsContainer(w->image, w->container, &w->containerStart, nullptr))
    return nullptr;
  return w;
}

double Seconds(const std::function<bool()>& body) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!body()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// mcopy -s of the local folder into a fresh copy of the empty image; only the copy is timed.
double McopyRound(const Workspace& w) {
  std::error_code ec;
  std::filesystem::copy_file(w.image, w.scratch, std::filesystem::copy_options::overwrite_existing,
                             ec);
  if (ec) return -1;
  return Seconds([&] {
    return ft::RunTool({"mcopy", "-s", "-i", w.scratch, w.sources, "::/"}, {}, 600).exitCode == 0;
  });
}

// One folder per round, created empty, then every file opened new, written and closed.
double EngineRound(TWLVolumeHandle v, const std::string& folder, std::string (*name)(int),
                   int files = kFiles) {
  static const std::vector<uint8_t> bytes(kFileBytes, 0x41);
  if (!TWLMakeDirectoryA(v, folder.c_str())) return -1;
  return Seconds([&] {
    for (int i = 0; i < files; ++i) {
      const TWLFileHandle file = TWLFileOpenA(v, (folder + "\\" + name(i)).c_str(), TWL_OPEN_WRITE);
      if (file == TWL_INVALID_FILE) return false;
      const bool written = TWLFileWrite(file, bytes.data(), kFileBytes) == kFileBytes;
      TWLFileClose(file);
      if (!written) return false;
    }
    return true;
  });
}

// The container's volume decrypted and checked by fsck.fat -n, and the last folder's
// files counted by mdir.
bool VolumeClean(const Workspace& w, const std::string& folder) {
  vesp::testing::ExtractOptions options;
  options.password = kPassword;
  std::string error;
  if (!vesp::testing::ExtractImage(w.container, options, w.scratch, &error)) {
    std::fprintf(stderr, "extract: %s\n", error.c_str());
    return false;
  }
  std::string report;
  if (!ft::FsckClean(w.scratch, &report)) {
    std::fprintf(stderr, "fsck.fat -n:\n%s\n", report.c_str());
    return false;
  }
  const ft::ToolResult listing = ft::Mdir(w.scratch, folder);
  size_t lines = 0;
  for (char c : listing.output) lines += c == '\n';
  if (listing.exitCode != 0 || lines < size_t(kFiles)) {
    std::fprintf(stderr, "mdir %s: %zu lines\n", folder.c_str(), lines);
    return false;
  }
  return true;
}

double Best(const std::vector<double>& runs) {
  double best = 1e30;
  for (double s : runs) {
    if (s < 0) return -1;
    best = std::min(best, s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // "short" runs only the 8.3-name rounds, for a profiler; it prints and checks nothing.
  const bool onlyShort = argc > 1 && std::string(argv[1]) == "short";
  const auto w = MakeWorkspace();
  if (!w) {
    std::fprintf(stderr, "fat_create_bench: workspace failed\n");
    return 1;
  }
  std::vector<double> mcopy, shortNames, longNames, manyShort, manyLong;
  int32_t error = -1;
  const TWLVolumeHandle v = VespOpenA(w->container.c_str(), kPassword, 0, 0, 0, &error);
  if (v == TWL_INVALID_VOLUME) {
    std::fprintf(stderr, "fat_create_bench: open failed (%d)\n", error);
    return 1;
  }
  if (onlyShort) {
    for (int round = 0; round < 20; ++round)
      shortNames.push_back(EngineRound(v, "KURZ" + std::to_string(round), ShortName));
    VespClose(v);
    return Best(shortNames) > 0 ? 0 : 1;
  }
  for (int round = 0; round < kRounds; ++round) mcopy.push_back(McopyRound(*w));
  for (int round = 0; round < kRounds; ++round) {
    shortNames.push_back(EngineRound(v, "KURZ" + std::to_string(round), ShortName));
    longNames.push_back(EngineRound(v, "Lange Namen " + std::to_string(round), LongName));
  }
  for (int round = 0; round < kManyRounds; ++round) {
    manyShort.push_back(EngineRound(v, "VIELE" + std::to_string(round), ShortName, kManyFiles));
    manyLong.push_back(
        EngineRound(v, "Viele lange Namen " + std::to_string(round), LongName, kManyFiles));
  }
  VespClose(v);
  const bool clean = VolumeClean(*w, "Lange Namen " + std::to_string(kRounds - 1));

  const double m = Best(mcopy), s = Best(shortNames), l = Best(longNames);
  const double ms = Best(manyShort), ml = Best(manyLong);
  std::printf("create 2000x4KiB: engine 8.3 names %.3f s, long names %.3f s, mcopy -s %.3f s\n", s,
              l, m);
  std::printf("create 8000x4KiB in one folder: 8.3 names %.3f s, long names %.3f s\n", ms, ml);
  std::printf("fsck.fat -n after the runs: %s\n", clean ? "clean" : "NOT CLEAN");
  if (s > 0 && m > 0)
    std::printf("RATIO fat_create_2000x4KiB_vs_mcopy: %.2f (goal >= 1.00)\n", m / s);
  if (s > 0 && l > 0)
    std::printf("RATIO fat_create_2000x4KiB_long_names_vs_8.3: %.2f (printed)\n", s / l);
  if (s > 0 && ms > 0)
    std::printf("RATIO fat_create_8000_vs_2000_files_in_one_folder: %.2f (goal <= 5.00)\n", ms / s);
  if (l > 0 && ml > 0)
    std::printf(
        "RATIO fat_create_8000_vs_2000_files_in_one_folder_long_names: %.2f (goal <= 5.00)\n",
        ml / l);
  return clean && s > 0 && l > 0 && m > 0 && ms > 0 && ml > 0 ? 0 : 1;
}
