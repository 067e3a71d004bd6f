// The HTTP source over loopback: how many requests opening a container and listing its
// root costs against the contiguous 32-sector runs it touches, that a cache hit costs
// none, and reading a 64 MiB file against curl fetching the same bytes from the same
// nginx in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "raw_engine/bench/bench_fixture.h"
#include "raw_engine/include/TWLRawEngine.h"
#include "raw_engine/source/http_source.h"
#include "raw_engine/source/testing/test_servers.h"

namespace {

using namespace VespRawDetail::bench;
using VespRawDetail::testing::ServerKind;
using VespRawDetail::testing::TestServer;

std::unique_ptr<Fixture> g_fixture;
std::unique_ptr<TestServer> g_nginx;
std::unique_ptr<TestServer> g_counting;
constexpr uint32_t kChunk = 1u << 20;

// Passes every call to the HTTP source and notes which plain sectors were asked for.
class LoggingSource final : public IRawVespVolume {
 public:
  explicit LoggingSource(VespRawDetail::CVespVolumeHTTPSource* inner, std::set<uint64_t>* sectors)
      : inner_(inner), sectors_(sectors) {}
  ~LoggingSource() override { delete inner_; }
  uint16_t BytesPerSector() override { return inner_->BytesPerSector(); }
  uint32_t SectorCount() override { return inner_->SectorCount(); }
  bool IsReadOnly() override { return true; }
  bool ReadSectors(uint32_t first, uint32_t count, void* buffer) override {
    for (uint32_t i = 0; i < count; ++i) sectors_->insert(uint64_t{first} + i);
    return inner_->ReadSectors(first, count, buffer);
  }
  bool WriteSectors(uint32_t, uint32_t, const void*) override { return false; }

 private:
  VespRawDetail::CVespVolumeHTTPSource* inner_;
  std::set<uint64_t>* sectors_;
};

// The fewest runs of 32 consecutive sectors that cover every sector in the set.
uint64_t CoveringRuns(const std::set<uint64_t>& sectors) {
  uint64_t runs = 0;
  uint64_t end = 0;
  for (uint64_t s : sectors) {
    if (runs == 0 || s >= end) {
      ++runs;
      end = s + 32;
    }
  }
  return runs;
}

uint64_t ListRoot(TWLVolumeHandle volume) {
  uint64_t entries = 0;
  TWLFindData* find = TWLFindFirstA(volume, "");
  for (int i = 0; find != nullptr && i < 10000 && find->status == TWL_FIND_ENTRY; ++i) {
    ++entries;
    TWLFindNext(find);
  }
  if (find != nullptr) TWLFindClose(find);
  return entries;
}

void RequestRatios() {
  const std::string address = g_counting->Base() + "/ok/bench.twly";
  g_counting->ResetStats();
  auto* source = new VespRawDetail::CVespVolumeHTTPSource(address.c_str(), kPassword, 0, 0);
  if (!source->IsOpen()) {
    std::fprintf(stderr, "open failed: %d\n", source->OpenError());
    delete source;
    return;
  }
  // Remote sectors of the open itself: the signature, the header and the boot sector.
  std::set<uint64_t> remote;
  const uint64_t firstVolumeSector = (g_fixture->containerStart + g_fixture->dataOffset) / 512;
  for (uint64_t s = g_fixture->containerStart / 512; s <= firstVolumeSector; ++s) remote.insert(s);
  std::set<uint64_t> plain;
  const TWLVolumeHandle volume = VespOpenRaw(new LoggingSource(source, &plain));
  const uint64_t entries = ListRoot(volume);
  long gets = 0, heads = 0;
  g_counting->Stats(gets, heads);
  for (uint64_t s : plain) remote.insert(firstVolumeSector + s);
  const uint64_t runs = CoveringRuns(remote);
  std::printf("open+list: %llu entries, %ld GETs, %llu runs of 32 sectors touched\n",
              static_cast<unsigned long long>(entries), gets,
              static_cast<unsigned long long>(runs));
  std::printf("RATIO http_open_list_requests_per_run: %.2f (goal <= 1.00)\n",
              double(gets) / double(runs));

  // The root listed again: every sector it needs is now a cache hit or was never asked.
  g_counting->ResetStats();
  std::vector<uint8_t> sector(512);
  const uint32_t last = static_cast<uint32_t>(*plain.rbegin());
  // Read the most recent sector through the engine's raw path twice; the second is a hit.
  TWLGetRawSectors(volume, last, 1, sector.data(), 512);
  long before = 0;
  g_counting->Stats(before, heads);
  TWLGetRawSectors(volume, last, 1, sector.data(), 512);
  long after = 0;
  g_counting->Stats(after, heads);
  std::printf("RATIO http_cache_hit_requests: %ld (goal == 0)\n", after - before);
  VespClose(volume);
}

TWLVolumeHandle g_volume = TWL_INVALID_VOLUME;

void ReadOverHttp() {
  static std::vector<uint8_t> buffer(kChunk);
  const uint64_t total = ReadFileThroughEngine(g_volume, kBigFile, buffer);
  if (total != kBigFileBytes)
    std::fprintf(stderr, "short read: %llu\n", static_cast<unsigned long long>(total));
}

std::string g_curlRange;

// curl's own transfer time, without its process start.
double CurlSeconds() {
  std::string out;
  const int rc =
      VespRawDetail::testing::RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "-r", g_curlRange,
                                      "-w", "%{time_total}", g_nginx->Base() + "/files/bench.twly"},
                                     &out);
  if (rc != 0) return 1e30;
  return std::atof(out.c_str());
}

void BM_EngineReadsFileOverHttp(benchmark::State& state) {
  for (auto _ : state) ReadOverHttp();
  state.SetBytesProcessed(int64_t(state.iterations()) * kBigFileBytes);
}
BENCHMARK(BM_EngineReadsFileOverHttp)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_fixture = MakeFixture();
  if (!g_fixture) return 1;
  const std::string dir = g_fixture->dir;
  g_nginx = TestServer::Start(ServerKind::kNginx, dir);
  g_counting = TestServer::Start(ServerKind::kScripted, dir);
  uint64_t first = 0, length = 0;
  if (!g_nginx || !g_counting || !BigFileRange(*g_fixture, first, length)) {
    std::fprintf(stderr, "http_bench: fixture failed\n");
    return 1;
  }
  g_curlRange = std::to_string(first) + "-" + std::to_string(first + length - 1);

  RequestRatios();

  int32_t error = -1;
  g_volume =
      VespOpenUrlA((g_nginx->Base() + "/files/bench.twly").c_str(), kPassword, 0, 0, 0, &error);
  if (g_volume == TWL_INVALID_VOLUME) {
    std::fprintf(stderr, "http_bench: open over nginx failed: %d\n", error);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double engine = BestSeconds(5, ReadOverHttp);
  double curl = 1e30;
  for (int i = 0; i < 5; ++i) curl = std::min(curl, CurlSeconds());
  std::printf("engine %.1f MiB/s, curl %.1f MiB/s\n", 64 / engine, 64 / curl);
  std::printf("RATIO http_read_64mib_vs_curl: %.2f (goal >= 0.50)\n", curl / engine);
  // The driverless engine decrypts with the table AES; this is how fast that alone goes
  // against curl, the ceiling of the ratio above.
  vesp::crypto::KeyContext* context = OpenFixtureKey(*g_fixture);
  if (context != nullptr) {
    const double decrypt = BestSeconds(3, [&] { DecryptBigFileTablePath(context); });
    vesp::crypto::FreeKeyContext(context);
    std::printf("RATIO http_read_ceiling_table_xts_vs_curl: %.2f (information)\n", curl / decrypt);
    std::printf("RATIO http_read_vs_table_xts_ceiling: %.2f (information)\n", decrypt / engine);
  }
  VespClose(g_volume);
  g_nginx.reset();
  g_counting.reset();
  g_fixture.reset();
  return 0;
}
