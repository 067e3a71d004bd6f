// Speed of the cipher core against OpenSSL references measured in the same run. Prints one
// RATIO line per goal; the numbers are informative, not a pass/fail gate.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypto_core/cipher/aes.h"
#include "crypto_core/cipher/aes_ni.h"
#include "crypto_core/cipher/cipher_dispatch.h"
#include "crypto_core/cipher/key_context.h"
#include "crypto_core/cipher/pbkdf2.h"
#include "crypto_core/cipher/sector_modes.h"
#include "crypto_core/cipher/xts.h"
#include "crypto_core/testing/aes_ni_scope.h"
#include "crypto_core/testing/bench_rates.h"
#include "platform/whole_io.h"

// Declared so the child process can be handed a copy of this process's environment.
extern char** environ;

namespace vesp::crypto {
namespace {

// main checks for this variable to decide whether it is the masked child, which runs only the ECB
// reference and prints one CHILD_RATE line.
constexpr const char* kChildVariable = "VESP_BENCH_MASKED_CHILD";
// Clears the AES-NI (and PCLMULQDQ) bits of OpenSSL's capability vector.
constexpr const char* kMaskedCapabilities = "OPENSSL_ia32cap=~0x200000200000000";

// A fixed seed gives the same bytes every time, so keys and data repeat across runs and between
// the parent and the child process.
std::vector<uint8_t> Random(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Fills the whole key material from seed 99 and lets PrepareSectorKeys derive the schedules, so
// every Context built in a run has identical keys.
struct Context {
  KeyContextOwner owner;
  Context(int32_t version, int32_t cipher) : owner(AllocKeyContext()) {
    owner->version = version;
    owner->cipher = cipher;
    const auto material = Random(kKeyMaterialSize, 99);
    std::memcpy(owner->keyMaterial, material.data(), material.size());
    PrepareSectorKeys(owner.get());
  }
};

using testing::AesNiScope;

void SectorMode(benchmark::State& state, int32_t version, int32_t cipher, bool ni,
                bool encrypt = true) {
  // Skips rather than fails when the instruction path is asked for on a processor without it, so
  // no timing is recorded for that benchmark.
  if (ni && !HasAesNiInstructions()) {
    state.SkipWithError("no AES instructions");
    return;
  }
  AesNiScope scope(ni);
  Context c(version, cipher);
  // state.range(0) counts 512-byte sectors; Arg(2048) makes a 1 MiB buffer.
  const auto sectors = static_cast<uint64_t>(state.range(0));
  auto data = Random(512 * sectors, 1);
  // Each iteration transforms the buffer in place, so later iterations work on earlier output;
  // that does not change the work done per byte.
  for (auto _ : state) {
    if (encrypt)
      EncryptSectors(c.owner.get(), data.data(), 718, sectors);
    else
      DecryptSectors(c.owner.get(), data.data(), 718, sectors);
    benchmark::DoNotOptimize(data.data());
  }
  // Bytes per iteration are 512 * sectors; Arg(32) gives 16384, the amount kPer16KiB reports
  // against.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 512 * sectors));
}

// Each wrapper fixes version, cipher code and the AES-NI choice so it can be registered by name
// with BENCHMARK.
void Xts_NI(benchmark::State& s) { SectorMode(s, 6, CIPHER_AES_XTS, true); }
void Xts_NI_Decrypt(benchmark::State& s) { SectorMode(s, 6, CIPHER_AES_XTS, true, false); }
void Xts_Table(benchmark::State& s) { SectorMode(s, 6, CIPHER_AES_XTS, false); }
void LrwAes_NI(benchmark::State& s) { SectorMode(s, 6, CIPHER_AES, true); }
void LrwAes_Table(benchmark::State& s) { SectorMode(s, 6, CIPHER_AES, false); }
void LrwBlowfish(benchmark::State& s) { SectorMode(s, 6, CIPHER_BLOWFISH, false); }
void ChainedBlowfish(benchmark::State& s) { SectorMode(s, 4, CIPHER_BLOWFISH, false); }
void ChainedAes_Table(benchmark::State& s) { SectorMode(s, 4, CIPHER_AES, false); }

// The 128-bit kernel alone, which the dispatch leaves aside where the 256-bit one runs.
void Xts128Kernel(benchmark::State& state, bool encrypt) {
  if (!HasAesNiInstructions()) {
    state.SkipWithError("no AES instructions");
    return;
  }
  // The data schedule index picks the direction ([0] encryption, [1] decryption) while the tweak
  // always uses tweakKeySchedule[0], since XTS only ever encrypts the tweak.
  Context c(6, CIPHER_AES_XTS);
  const auto sectors = static_cast<uint32_t>(state.range(0));
  auto data = Random(512 * size_t{sectors}, 1);
  const KeyContext* k = c.owner.get();
  for (auto _ : state) {
    // The last argument counts 16-byte blocks: 32 per 512-byte sector.
    if (encrypt)
      AesNiXtsEncrypt(&k->dataKeySchedule[0], &k->tweakKeySchedule[0], data.data(), 718,
                      32 * sectors);
    else
      AesNiXtsDecrypt(&k->dataKeySchedule[1], &k->tweakKeySchedule[0], data.data(), 718,
                      32 * sectors);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 512 * sectors));
}
void Xts_NI128(benchmark::State& s) { Xts128Kernel(s, true); }
void Xts_NI128_Decrypt(benchmark::State& s) { Xts128Kernel(s, false); }

void XtsTablePath(benchmark::State& state) {
  Context c(6, CIPHER_AES_XTS);
  // A fixed 1 MiB buffer, so the rate is directly comparable with the 1 MiB ECB benchmarks.
  auto data = Random(1 << 20, 2);
  for (auto _ : state) {
    XtsEncryptTablePath(c.owner.get(), data.data(), static_cast<uint32_t>(data.size()));
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void AesEcb_Table(benchmark::State& state) {
  AesSchedule s;
  AesExpandEncryptKey(Random(32, 3).data(), &s);
  auto data = Random(1 << 20, 4);
  for (auto _ : state) {
    // 1 MiB divided by 16 gives 65536 blocks per iteration.
    AesEncryptBlocksTable(&s, data.data(), static_cast<uint32_t>(data.size() / 16));
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void OpenSslEcb(benchmark::State& state, const EVP_CIPHER* cipher, int keyLength) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto key = Random(static_cast<size_t>(keyLength), 5);
  // The cipher is set first without a key so the key length can be changed before keying; Blowfish
  // has a variable key length and is used here with 32 bytes.
  EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_set_key_length(ctx, keyLength);
  EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nullptr, nullptr);
  // Padding is switched off because the data is a whole number of blocks and no final call is
  // made.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  auto data = Random(1 << 20, 6);
  int n = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, data.data(), &n, data.data(), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  EVP_CIPHER_CTX_free(ctx);
}

void OpenSsl_AesEcb(benchmark::State& state) { OpenSslEcb(state, EVP_aes_256_ecb(), 32); }

void OpenSsl_BlowfishEcb(benchmark::State& state) {
  // Loaded once per process through statics; an explicit provider load keeps OpenSSL from loading
  // the default provider on its own, so the default is loaded here as well.
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
  // Fetched anew on each run of the benchmark and freed after it.
  EVP_CIPHER* bf = EVP_CIPHER_fetch(nullptr, "BF-ECB", nullptr);
  if (legacy == nullptr || base == nullptr || bf == nullptr) {
    state.SkipWithError("no legacy provider");
    return;
  }
  OpenSslEcb(state, bf, 32);
  EVP_CIPHER_free(bf);
}

// OpenSSL's XTS as `openssl speed -evp aes-256-xts -bytes N` drives it: one context keyed
// once, each call one data unit of state.range(0) bytes under the same tweak.
void OpenSslXtsSpeed(benchmark::State& state, int encrypt) {
  const auto bytes = static_cast<int>(state.range(0));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto key = Random(64, 7);
  uint8_t iv[16] = {};
  const uint64_t unit = 718;
  // The 64-bit unit number goes into the first 8 IV bytes in host byte order; the other 8 stay
  // zero.
  std::memcpy(iv, &unit, 8);
  // encrypt is 1 for encryption and 0 for decryption, as EVP_CipherInit_ex takes it.
  EVP_CipherInit_ex(ctx, EVP_aes_256_xts(), nullptr, key.data(), iv, encrypt);
  auto data = Random(static_cast<size_t>(bytes), 8);
  int n = 0;
  for (auto _ : state) {
    // Each update is one complete XTS data unit of `bytes` bytes under the tweak set at
    // initialization.
    EVP_CipherUpdate(ctx, data.data(), &n, data.data(), bytes);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  EVP_CIPHER_CTX_free(ctx);
}
void OpenSsl_XtsSpeed(benchmark::State& s) { OpenSslXtsSpeed(s, 1); }
void OpenSsl_XtsSpeedDecrypt(benchmark::State& s) { OpenSslXtsSpeed(s, 0); }

// OpenSSL's XTS as a sector source would call it: the same context, and per sector of
// 512 bytes only the tweak (IV) set anew before the update.
void OpenSslXtsSectors(benchmark::State& state, int encrypt) {
  const auto sectors = static_cast<uint64_t>(state.range(0));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto key = Random(64, 7);
  // Keyed once here without an IV; the loop below only changes the IV.
  EVP_CipherInit_ex(ctx, EVP_aes_256_xts(), nullptr, key.data(), nullptr, encrypt);
  auto data = Random(512 * sectors, 8);
  int n = 0;
  for (auto _ : state) {
    for (uint64_t s = 0; s < sectors; ++s) {
      uint8_t iv[16] = {};
      // Each sector gets its own unit number, so sector s of the buffer is processed under unit
      // 718 + s.
      const uint64_t unit = 718 + s;
      std::memcpy(iv, &unit, 8);
      // A null cipher and key with -1 as the direction keeps cipher, key schedule and direction
      // and replaces only the IV, so the key is not expanded again per sector.
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);
      EVP_CipherUpdate(ctx, data.data() + 512 * s, &n, data.data() + 512 * s, 512);
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 512 * sectors));
  EVP_CIPHER_CTX_free(ctx);
}
void OpenSsl_XtsSectors(benchmark::State& s) { OpenSslXtsSectors(s, 1); }
void OpenSsl_XtsSectorsDecrypt(benchmark::State& s) { OpenSslXtsSectors(s, 0); }

void DeriveHeaderKey_Full(benchmark::State& state) {
  const auto salt = Random(20, 9);
  uint8_t out[256];
  for (auto _ : state) {
    DeriveHeaderKey(reinterpret_cast<const uint8_t*>("correct horse"), 13, salt.data(), out,
                    sizeof out);
    benchmark::DoNotOptimize(out);
  }
  // Counted as items so the ratio compares time per derivation rather than bytes.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void OpenSsl_Pbkdf2(benchmark::State& state) {
  const auto salt = Random(20, 9);
  uint8_t out[256];
  for (auto _ : state) {
    // PBKDF2-HMAC-SHA1 with 1000 iterations and 256 output bytes needs 13 blocks of 20 bytes, the
    // last cut to 16.
    PKCS5_PBKDF2_HMAC("correct horse", 13, salt.data(), 20, 1000, EVP_sha1(), 256, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A wrong password tried on five slots: only the check block (13) of each derivation.
void WrongPasswordFiveSlots(benchmark::State& state) {
  const auto salt = Random(20, 10);
  uint8_t block[20];
  for (auto _ : state) {
    for (int slot = 0; slot < 5; ++slot)
      DeriveHeaderKeyBlocks(reinterpret_cast<const uint8_t*>("wrong"), 5, salt.data(), 13, 1,
                            block);
    benchmark::DoNotOptimize(block);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void FullDerivationsFiveSlots(benchmark::State& state) {
  const auto salt = Random(20, 10);
  uint8_t out[256];
  for (auto _ : state) {
    for (int slot = 0; slot < 5; ++slot)
      DeriveHeaderKey(reinterpret_cast<const uint8_t*>("wrong"), 5, salt.data(), out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Args are sector counts for the sector benchmarks and byte counts for OpenSsl_XtsSpeed; reported
// names take the form "Name/Arg", such as "Xts_NI/32", which are the keys PrintRatio looks up.
BENCHMARK(Xts_NI)->Arg(1)->Arg(32)->Arg(2048);
BENCHMARK(Xts_NI_Decrypt)->Arg(1)->Arg(32);
BENCHMARK(Xts_NI128)->Arg(1)->Arg(32);
BENCHMARK(Xts_NI128_Decrypt)->Arg(1)->Arg(32);
// 512 and 16384 bytes match the amounts of one and of 32 sectors in Xts_NI/1 and Xts_NI/32.
BENCHMARK(OpenSsl_XtsSpeed)->Arg(512)->Arg(16384);
BENCHMARK(OpenSsl_XtsSpeedDecrypt)->Arg(512)->Arg(16384);
BENCHMARK(OpenSsl_XtsSectors)->Arg(1)->Arg(32)->Arg(2048);
BENCHMARK(OpenSsl_XtsSectorsDecrypt)->Arg(32);
BENCHMARK(Xts_Table)->Arg(2048);
BENCHMARK(XtsTablePath);
BENCHMARK(AesEcb_Table);
BENCHMARK(OpenSsl_AesEcb);
BENCHMARK(LrwAes_NI)->Arg(2048);
BENCHMARK(LrwAes_Table)->Arg(2048);
BENCHMARK(ChainedAes_Table)->Arg(2048);
BENCHMARK(LrwBlowfish)->Arg(2048);
BENCHMARK(ChainedBlowfish)->Arg(2048);
BENCHMARK(OpenSsl_BlowfishEcb);
BENCHMARK(DeriveHeaderKey_Full);
BENCHMARK(OpenSsl_Pbkdf2);
BENCHMARK(WrongPasswordFiveSlots);
BENCHMARK(FullDerivationsFiveSlots);

using vesp::testing::RateReporter;

// Runs this program again with OpenSSL's AES instructions masked and reads the rate of its
// ECB reference; 0 when that fails.
double MaskedOpenSslEcbRate(const char* self) {
  int pipe_fds[2];
  // The child writes its report into this pipe and the parent reads it back.
  if (pipe(pipe_fds) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child the write end becomes standard output and the read end is closed, so only the
  // parent holds a reader.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  // The mask and the child marker come first; any OPENSSL_ia32cap already set in the parent is
  // dropped, so the mask is the only one present.
  std::vector<std::string> env_strings{kMaskedCapabilities, std::string(kChildVariable) + "=1"};
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "OPENSSL_ia32cap=", 16) != 0) env_strings.emplace_back(*e);
  std::vector<char*> env;
  // These pointers point into env_strings, which must stay alive until posix_spawn has returned.
  for (auto& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  // The child runs only the OpenSSL AES-256-ECB reference.
  std::string filter = "--benchmark_filter=^OpenSsl_AesEcb$";
  char* argv[] = {const_cast<char*>(self), filter.data(), nullptr};
  pid_t child = 0;
  // /proc/self/exe launches this same binary whatever path argv[0] holds.
  const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end, or ReadToEnd would never see end of file while the parent
  // itself still held a writer.
  close(pipe_fds[1]);
  std::string out;
  if (spawned == 0) {
    // The child prints a few lines; anything near this limit is not its report.
    if (!vesp::platform::ReadToEnd(pipe_fds[0], &out, 1 << 20)) out.clear();
    int status = 0;
    // Reaps the child once its output has been read.
    waitpid(child, &status, 0);
  }
  close(pipe_fds[0]);
  // "CHILD_RATE " is 11 characters, so the offset points at the number; "CHILD_RATE 512000000"
  // yields 5.12e8, and atof gives 0 when no number follows.
  const auto at = out.find("CHILD_RATE ");
  return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 11);
}

// What one side's raw time is given for: `amount` bytes (or items, for an item rate).
struct TimeUnit {
  // Divided by a rate in units per second, it gives the time one unit takes.
  double amount;
  const char* label;
};
constexpr TimeUnit kPerMiB{1 << 20, "per MiB"};
constexpr TimeUnit kPerSector{512, "per 512 B"};
constexpr TimeUnit kPer16KiB{16384, "per 16 KiB"};
constexpr TimeUnit kPerItem{1, "per call"};

// Picks the largest unit that keeps the value at 1 or more: 2.5e-5 s prints as "25.000 us", 4e-7 s
// as "400.0 ns".
void PrintTime(double seconds) {
  if (seconds >= 1e-3)
    std::printf("%.3f ms", seconds * 1e3);
  else if (seconds >= 1e-6)
    std::printf("%.3f us", seconds * 1e6);
  else
    std::printf("%.1f ns", seconds * 1e9);
}

void PrintRatio(const std::map<std::string, double>& rates, const char* name,
                const std::string& ours, const std::string& reference, double referenceRate,
                const char* goal, bool timeRatio = false, TimeUnit unit = kPerMiB) {
  // A nonzero referenceRate takes the place of the map lookup; that is how the masked child's rate
  // is passed in with an empty reference name.
  auto a = rates.find(ours);
  double b = referenceRate;
  if (b == 0) {
    auto it = rates.find(reference);
    if (it != rates.end()) b = it->second;
  }
  // A missing or zero rate on either side prints n/a instead of dividing by zero.
  if (a == rates.end() || a->second == 0 || b == 0) {
    std::printf("RATIO %s: n/a (goal %s)\n", name, goal);
    return;
  }
  // Rates are per second; a time ratio is the inverse of the rate ratio.
  const double ratio = timeRatio ? b / a->second : a->second / b;
  // Example: ours at 2e9 B/s and the reference at 1e9 B/s give a rate ratio of 2.00; for a time
  // ratio, ours at 50 calls/s against 100 calls/s gives 2.00, meaning twice as slow.
  std::printf("RATIO %s: %.2f (goal %s; ours ", name, ratio, goal);
  // Example with kPerSector: 512 / 2e9 B/s = 2.56e-7 s, printed as "256.0 ns".
  PrintTime(unit.amount / a->second);
  std::printf(", reference ");
  PrintTime(unit.amount / b);
  std::printf(" %s)\n", unit.label);
}

}  // namespace
}  // namespace vesp::crypto

int main(int argc, char** argv) {
  using namespace vesp::crypto;
  // Checked before Initialize so the child knows its role before any benchmark runs.
  const bool child = std::getenv(kChildVariable) != nullptr;
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  if (child) {
    // Quiet child: only the reference rate goes to the parent.
    class Silent : public RateReporter {
     public:
      bool ReportContext(const Context&) override { return true; }
      void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
          auto it = run.counters.find("bytes_per_second");
          if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
        }
      }
    } silent;
    benchmark::RunSpecifiedBenchmarks(&silent);
    // operator[] yields 0 for a missing entry, which the parent reads as the same failure as no
    // report at all.
    std::printf("CHILD_RATE %.0f\n", silent.rates["OpenSsl_AesEcb"]);
    return 0;
  }
  // The child runs to completion before the parent's own benchmarks start, so the two processes
  // never compete for the processor.
  const double masked = MaskedOpenSslEcbRate(argv[0]);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Keyed by benchmark name with its argument, as filled in by the reporter during the run above.
  const auto& r = reporter.rates;
  std::printf("\nOpenSSL AES-256-ECB with AES-NI masked (child process): %.0f MB/s\n",
              masked / 1e6);
  // The AES-NI benchmarks skip on such a processor, so their ratios print as n/a.
  if (!HasAesNiInstructions())
    std::printf("this processor has no AES instructions: the AES-NI ratios are n/a\n");
  // XTS with the AES instructions against OpenSSL keyed once: per call of one sector and
  // per call of 32 sectors, against `openssl speed -evp` (one unit per call, the same tweak)
  // and against 512-byte calls each with its own tweak.
  PrintRatio(r, "xts_aesni_1_sector_vs_openssl_speed_512", "Xts_NI/1", "OpenSsl_XtsSpeed/512", 0,
             ">= 1.00", false, kPerSector);
  PrintRatio(r, "xts_aesni_32_sectors_vs_openssl_speed_16k", "Xts_NI/32", "OpenSsl_XtsSpeed/16384",
             0, ">= 1.00", false, kPer16KiB);
  PrintRatio(r, "xts_aesni_1_sector_vs_openssl_tweak_per_sector", "Xts_NI/1",
             "OpenSsl_XtsSectors/1", 0, ">= 1.00", false, kPerSector);
  PrintRatio(r, "xts_aesni_32_sectors_vs_openssl_32_tweaked_calls", "Xts_NI/32",
             "OpenSsl_XtsSectors/32", 0, ">= 1.00", false, kPer16KiB);
  // 2048 sectors are 1 MiB, so the default per-MiB unit applies.
  PrintRatio(r, "xts_aesni_2048_sectors_vs_openssl_2048_tweaked_calls", "Xts_NI/2048",
             "OpenSsl_XtsSectors/2048", 0, ">= 1.00");
  PrintRatio(r, "xts_aesni_decrypt_1_sector_vs_openssl_speed_512", "Xts_NI_Decrypt/1",
             "OpenSsl_XtsSpeedDecrypt/512", 0, ">= 1.00", false, kPerSector);
  PrintRatio(r, "xts_aesni_decrypt_32_sectors_vs_openssl_speed_16k", "Xts_NI_Decrypt/32",
             "OpenSsl_XtsSpeedDecrypt/16384", 0, ">= 1.00", false, kPer16KiB);
  PrintRatio(r, "xts_aesni_decrypt_32_sectors_vs_openssl_32_tweaked_calls", "Xts_NI_Decrypt/32",
             "OpenSsl_XtsSectorsDecrypt/32", 0, ">= 1.00", false, kPer16KiB);
  // The dispatched Xts_NI results come from whichever kernel is named here; the Xts_NI128 lines
  // below always time the 128-bit kernel.
  std::printf("XTS with the AES instructions runs the %s kernel here\n",
              HasVaesInstructions() ? "256-bit (VAES)" : "128-bit");
  PrintRatio(r, "xts_aesni_128bit_kernel_1_sector_vs_openssl_speed_512", "Xts_NI128/1",
             "OpenSsl_XtsSpeed/512", 0, ">= 1.00", false, kPerSector);
  PrintRatio(r, "xts_aesni_128bit_kernel_32_sectors_vs_openssl_speed_16k", "Xts_NI128/32",
             "OpenSsl_XtsSpeed/16384", 0, ">= 1.00", false, kPer16KiB);
  PrintRatio(r, "xts_aesni_128bit_kernel_decrypt_1_sector_vs_openssl_speed_512",
             "Xts_NI128_Decrypt/1", "OpenSsl_XtsSpeedDecrypt/512", 0, ">= 1.00", false, kPerSector);
  PrintRatio(r, "xts_aesni_128bit_kernel_decrypt_32_sectors_vs_openssl_speed_16k",
             "Xts_NI128_Decrypt/32", "OpenSsl_XtsSpeedDecrypt/16384", 0, ">= 1.00", false,
             kPer16KiB);
  // The reference name is empty, so only the masked child's rate is used; if the child failed,
  // masked is 0 and the line prints n/a.
  PrintRatio(r, "aes_table_ecb_vs_masked_openssl_ecb", "AesEcb_Table", "", masked, ">= 1.00");
  PrintRatio(r, "xts_table_path_vs_masked_openssl_ecb", "XtsTablePath", "", masked, ">= 1.00");
  // Compared with OpenSSL with its AES instructions available, since this side also uses them.
  PrintRatio(r, "lrw_aes_aesni_vs_openssl_ecb", "LrwAes_NI/2048", "OpenSsl_AesEcb", 0, ">= 0.60");
  PrintRatio(r, "lrw_aes_table_vs_masked_openssl_ecb", "LrwAes_Table/2048", "", masked, ">= 0.80");
  PrintRatio(r, "lrw_blowfish_vs_openssl_bf_ecb", "LrwBlowfish/2048", "OpenSsl_BlowfishEcb", 0,
             ">= 0.80");
  PrintRatio(r, "chained_blowfish_vs_openssl_bf_ecb", "ChainedBlowfish/2048", "OpenSsl_BlowfishEcb",
             0, ">= 0.80");
  // A time ratio of at most 1.00 means one derivation takes no longer than OpenSSL's PBKDF2.
  PrintRatio(r, "pbkdf2_1000_256_time_vs_openssl", "DeriveHeaderKey_Full", "OpenSsl_Pbkdf2", 0,
             "<= 1.00", true, kPerItem);
  // Five one-block checks are timed against five full 256-byte derivations; the goal asks that
  // they take at most 30 percent of that time.
  PrintRatio(r, "wrong_password_five_slots_time_vs_five_full", "WrongPasswordFiveSlots",
             "FullDerivationsFiveSlots", 0, "<= 0.30", true, kPerItem);
  // Releases the library state after all reports are printed.
  benchmark::Shutdown();
  return 0;
}
