// The speed test's two paths in the same run: the rate of the ordinary sector routines
// (AES instructions) against the table-driven rate, as the speed export measures them.
// Prints RATIO lines: the median over several rounds of fast / table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "crypto_core/cipher/aes_ni.h"
#include "crypto_core/cipher/cipher_dispatch.h"
#include "driver_engine/speed/speed_measurement.h"

namespace {

struct Round {
  double encrypt, decrypt;
};

std::vector<Round>& Rounds() {
  static std::vector<Round> rounds;
  return rounds;
}

void BM_SpeedTestBothPaths(benchmark::State& state) {
  vesp::crypto::SetAesNiAllowed(true);
  for (auto _ : state) {
    vesp::driver::SpeedTest test;
    uint64_t encrypt = 0, decrypt = 0, encryptFast = 0, decryptFast = 0;
    if (test.MeasureBothPaths(&encrypt, &decrypt, &encryptFast, &decryptFast) != 0 ||
        encrypt == 0 || decrypt == 0) {
      state.SkipWithError("speed test failed");
      return;
    }
    Rounds().push_back({static_cast<double>(encryptFast) / static_cast<double>(encrypt),
                        static_cast<double>(decryptFast) / static_cast<double>(decrypt)});
    state.counters["table MB/s"] = static_cast<double>(encrypt) / 1e6;
    state.counters["fast MB/s"] = static_cast<double>(encryptFast) / 1e6;
  }
}
BENCHMARK(BM_SpeedTestBothPaths)->Iterations(9)->Unit(benchmark::kMillisecond);

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!vesp::crypto::HasAesNiInstructions()) {
    std::printf("RATIO speed test fast/table: n/a (no AES instructions; goal >= 5.00)\n");
    return 0;
  }
  std::vector<double> encrypt, decrypt;
  for (const Round& round : Rounds()) {
    encrypt.push_back(round.encrypt);
    decrypt.push_back(round.decrypt);
  }
  std::printf("RATIO speed test fast/table encrypt: %.2f (goal >= 5.00)\n", Median(encrypt));
  std::printf("RATIO speed test fast/table decrypt: %.2f (goal >= 5.00)\n", Median(decrypt));
  return 0;
}
