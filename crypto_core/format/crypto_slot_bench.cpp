// Speed of the key-slot operations against OpenSSL's PBKDF2 in the same run. Prints one
// RATIO line per goal (times: lower is better); informative, not a pass/fail gate.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypto_core/cipher/key_context.h"
#include "crypto_core/cipher/pbkdf2.h"
#include "crypto_core/format/header_records.h"
#include "crypto_core/format/header_signature.h"
#include "crypto_core/format/key_slot.h"
#include "crypto_core/format/random_pool.h"
#include "crypto_core/testing/bench_rates.h"

namespace {

using namespace vesp::crypto;

// All benchmarks share this password; its length is taken as sizeof minus the terminating NUL,
// which is 21 bytes.
const char kPassword[] = "correct horse battery";

std::vector<uint8_t> Salt() {
  std::vector<uint8_t> salt(20);
  // The fixed seed 7 gives every run and every benchmark the same 20 salt bytes.
  std::mt19937 gen(7);
  for (auto& b : salt) b = static_cast<uint8_t>(gen());
  return salt;
}

// A version-6 header with the password in slot 5 and random bytes in slots 1-4.
std::vector<uint8_t> HeaderWithPasswordInSlot5() {
  std::vector<uint8_t> header(kContainerHeaderSize);
  // Seed 9 fills all 5632 bytes. BuildHeaderSignature then zeroes the first 512 bytes and writes
  // the magic and cipher code 11, so slots 1-4 keep random salt, check and key block bytes.
  std::mt19937 gen(9);
  for (auto& b : header) b = static_cast<uint8_t>(gen());
  BuildHeaderSignature(header.data(), HEADER_V6, 11);
  // The random pool is running only around slot creation, since key-creating work refuses with
  // kStatusRandomPoolNotReady when it has no fresh bytes.
  StartRandomPool();
  uint8_t block[512], salt[20];
  uint16_t check = 0;
  KeyContext* ctx = nullptr;
  CreateKeySlot(11, kPassword, 5, 0, 0, block, salt, &check, &ctx);
  // Only the block, salt and check are kept from creation, so the context is freed at once.
  FreeKeyContext(ctx);
  StopRandomPool();
  // Slot 5 is index 4: its salt is at 2560 + 4*20 = 2640, its check at 2660 + 4*2 = 2668 and its
  // key block at 3072 + 4*512 = 5120. The check is stored high byte first.
  std::memcpy(header.data() + 2560 + 80, salt, 20);
  header[2668] = static_cast<uint8_t>(check >> 8);
  header[2669] = static_cast<uint8_t>(check);
  std::memcpy(header.data() + 3072 + 2048, block, 512);
  return header;
}

void OpenSsl_Pbkdf2(benchmark::State& state) {
  const auto salt = Salt();
  uint8_t out[256];
  for (auto _ : state) {
    // The reference runs 1000 iterations of HMAC-SHA-1 over the same 20-byte salt and produces 256
    // bytes, the same output length that DeriveHeaderKey is asked for below.
    PKCS5_PBKDF2_HMAC(kPassword, sizeof kPassword - 1, salt.data(), 20, 1000, EVP_sha1(), 256, out);
    benchmark::DoNotOptimize(out);
  }
  // One item per iteration makes the reported rate operations per second, which is the figure
  // PrintTimeRatio divides.
  state.SetItemsProcessed(state.iterations());
}

void FullSlotDerivation(benchmark::State& state) {
  const auto salt = Salt();
  uint8_t out[256];
  for (auto _ : state) {
    DeriveHeaderKey(reinterpret_cast<const uint8_t*>(kPassword), sizeof kPassword - 1, salt.data(),
                    out, 256);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

void OpenRightSlot(benchmark::State& state) {
  const auto header = HeaderWithPasswordInSlot5();
  for (auto _ : state) {
    KeyContext* ctx = nullptr;
    int32_t version = 0;
    uint32_t dataStart[2];
    // A failed open ends this benchmark with an error, so the right-slot ratio cannot be computed
    // from a run that never opened.
    if (OpenKeySlot(header.data(), 5, kPassword, 11, &version, &ctx, dataStart) != 0)
      state.SkipWithError("slot did not open");
    FreeKeyContext(ctx);
  }
  state.SetItemsProcessed(state.iterations());
}

void WrongPasswordFiveSlots(benchmark::State& state) {
  const auto header = HeaderWithPasswordInSlot5();
  for (auto _ : state) {
    for (int slot = 1; slot <= 5; ++slot) {
      KeyContext* ctx = nullptr;
      int32_t version = 0;
      uint32_t dataStart[2];
      // Result 3 is a refused check, which hands out no context; any other result may have left a
      // context that must be freed.
      if (OpenKeySlot(header.data(), slot, "wrong password", 11, &version, &ctx, dataStart) != 3)
        FreeKeyContext(ctx);  // a chance match of the 16-bit check
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// This is the reference for WrongPasswordFiveSlots: five full derivations of the same 14-byte
// wrong password per iteration.
void FiveFullDerivations(benchmark::State& state) {
  const auto salt = Salt();
  uint8_t out[256];
  for (auto _ : state) {
    for (int slot = 1; slot <= 5; ++slot) {
      DeriveHeaderKey(reinterpret_cast<const uint8_t*>("wrong password"), 14, salt.data(), out,
                      256);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(OpenSsl_Pbkdf2);
BENCHMARK(FullSlotDerivation);
BENCHMARK(OpenRightSlot);
BENCHMARK(WrongPasswordFiveSlots);
BENCHMARK(FiveFullDerivations);

using vesp::testing::RateReporter;

// Rates are operations per second, so a time ratio is the reference rate over ours.
void PrintTimeRatio(const std::map<std::string, double>& rates, const char* name, const char* ours,
                    const char* reference, const char* goal) {
  const auto a = rates.find(ours);
  const auto b = rates.find(reference);
  // A benchmark that did not run, for instance one excluded by a filter, or a zero rate of ours
  // prints n/a instead of dividing by zero.
  if (a == rates.end() || b == rates.end() || a->second == 0) {
    std::printf("RATIO %s: n/a (goal %s)\n", name, goal);
    return;
  }
  // For example, a reference at 1000/s and ours at 500/s prints 2.00, meaning ours takes twice as
  // long per operation.
  std::printf("RATIO %s: %.2f (goal %s)\n", name, b->second / a->second, goal);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  // The reporter collects each benchmark's rate under its registered name, which is what the
  // lookups in PrintTimeRatio use.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& r = reporter.rates;
  PrintTimeRatio(r, "full_slot_derivation_time_vs_openssl_pbkdf2", "FullSlotDerivation",
                 "OpenSsl_Pbkdf2", "<= 1.00");
  PrintTimeRatio(r, "open_right_slot_time_vs_openssl_pbkdf2", "OpenRightSlot", "OpenSsl_Pbkdf2",
                 "<= 1.00");
  // The goal asks five refused opens to take at most 0.30 of the time of five full derivations.
  PrintTimeRatio(r, "wrong_password_five_slots_time_vs_five_full_derivations",
                 "WrongPasswordFiveSlots", "FiveFullDerivations", "<= 0.30");
  benchmark::Shutdown();
  return 0;
}
