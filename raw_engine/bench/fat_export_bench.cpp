// The driverless engine's FAT layer through its exports over an XTS container, against
// mtools on the plain image of the same volume in the same run: exporting 2000 files of
// 4 KiB with 8.3 names (find, open, read, close, each written to a RAM-backed folder)
// against one mcopy -s of that folder, the same with long names against our own 8.3 run
// (mcopy is very slow on thousands of long names), and listing a folder of 10,000
// entries against mdir. The volume is checked with fsck.fat -n after the runs. Every run also
// prints its throughput against the core's table-path XTS (the ceiling of this engine, which uses
// the table code only), and a 64 MiB file is read and written for the large-file ratio.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crypto_core/cipher/key_context.h"
#include "crypto_core/cipher/xts.h"
#include "crypto_core/testing/container_builder.h"
#include "raw_engine/bench/bench_fixture.h"
#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/fat/testing/sector_sources.h"
#include "raw_engine/fat/testing/tree_listing.h"
#include "raw_engine/fat/volume_ops.h"
#include "raw_engine/include/TWLRawEngine.h"

namespace {

namespace ft = vesp::fat_testing;

using VespRawDetail::bench::kPassword;
constexpr int kSmallFiles = 2000;
constexpr uint32_t kSmallBytes = 4096;
constexpr int kListed = 10000;
constexpr uint32_t kBigBytes = 64u << 20;
constexpr uint32_t kChunk = 1u << 20;

struct Fixture {
  std::string dir, image, container, out;
  uint64_t containerStart = 0;
  ~Fixture() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

std::string SmallName(int i) { return "Exported document number " + std::to_string(i) + ".txt"; }
std::string ShortName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "DOC%05d.TXT", i);
  return name;
}
std::string ListedName(int i) { return "listed entry " + std::to_string(i) + ".dat"; }

std::unique_ptr<Fixture> MakeFixture() {
  auto f = std::make_unique<Fixture>();
  char tmpl[] = "/dev/shm/vesp-export-bench-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (made == nullptr) return nullptr;
  f->dir = made;
  f->image = f->dir + "/plain.img";
  f->container = f->dir + "/bench.twly";
  f->out = f->dir + "/out";
  if (!ft::MakeFatImage(f->image, 300u << 20, {"-F", "32", "-s", "8"})) return nullptr;
  // The folders are filled through the FAT layer on the plain image (mcopy needs
  // minutes for thousands of long names in one folder); mtools reads them back below.
  {
    ft::FileSectorSource source(f->image, false);
    auto volume = VespRawDetail::MountFatVolume(&source);
    if (!volume || !VespRawDetail::MakeFolder(*volume, u"Viele") ||
        !VespRawDetail::MakeFolder(*volume, u"KURZ") || !VespRawDetail::MakeFolder(*volume, u"gross"))
      return nullptr;
    const std::vector<uint8_t> bytes(kSmallBytes, 0x41);
    for (int i = 0; i < kSmallFiles; ++i) {
      for (const std::string& path : {"Viele\\" + SmallName(i), "KURZ\\" + ShortName(i)}) {
        auto file = VespRawDetail::OpenFileStream(*volume, ft::Utf16(path), 6);
        if (!file || !file->Write(bytes.data(), kSmallBytes)) return nullptr;
      }
    }
    for (int i = 0; i < kListed; ++i) {
      if (!VespRawDetail::OpenFileStream(*volume, ft::Utf16("gross\\" + ListedName(i)), 6))
        return nullptr;
    }
  }
  std::vector<uint8_t> big(kBigBytes);
  uint32_t x = 12345;
  for (auto& b : big) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
  ft::WriteWholeFile(f->dir + "/big.local", big);
  if (!ft::McopyIn(f->image, f->dir + "/big.local", "BIG.BIN")) return nullptr;
  std::filesystem::remove(f->dir + "/big.local");

  if (!VespRawDetail::bench::WrapInXtsContainer(f->image, f->container, &f->containerStart, nullptr))
    return nullptr;
  return f;
}

vesp::crypto::KeyContext* OpenKey(const Fixture& f) {
  return VespRawDetail::bench::OpenContainerKey(f.container, f.containerStart);
}

template <class F>
double Best(int rounds, F&& body) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!body()) return -1;
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void FreshOut(const Fixture& f) {
  std::error_code ec;
  std::filesystem::remove_all(f.out, ec);
  std::filesystem::create_directory(f.out);
}

std::string Narrow(const char16_t* text) {
  std::string out;
  for (; *text; ++text) out += char(*text);  // the bench's names are ASCII
  return out;
}

// What the export job does per file: find it, open it by path, read it, write it out.
bool ExportThroughEngine(const Fixture& f, TWLVolumeHandle v, const std::string& folder) {
  FreshOut(f);
  std::vector<uint8_t> buffer(64 * 1024);
  TWLFindData* find = TWLFindFirstA(v, folder.c_str());
  int exported = 0;
  for (; find->status == TWL_FIND_ENTRY; TWLFindNext(find)) {
    if (find->attributes & 0x10) continue;
    char16_t name[TWL_FIND_NAME_CHARS];
    TWLCopyFindText(name, find->displayName);
    const std::string narrow = Narrow(name);
    const TWLFileHandle file = TWLFileOpenA(v, (folder + "\\" + narrow).c_str(), TWL_OPEN_READ);
    if (file == TWL_INVALID_FILE) break;
    const int out =
        open((f.out + "/" + narrow).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    uint32_t n = 0;
    while ((n = TWLFileRead(file, buffer.data(), uint32_t(buffer.size()))) > 0) {
      if (write(out, buffer.data(), n) != ssize_t(n)) break;
    }
    close(out);
    TWLFileClose(file);
    ++exported;
  }
  TWLFindClose(find);
  return exported == kSmallFiles;
}

// Where an export's time goes: the path lookups alone, and opening and closing.
bool LookupsOnly(TWLVolumeHandle v) {
  for (int i = 0; i < kSmallFiles; ++i) {
    if (TWLFileGetSizeA(v, ("Viele\\" + SmallName(i)).c_str()) != kSmallBytes) return false;
  }
  return true;
}

bool OpenCloseOnly(TWLVolumeHandle v) {
  for (int i = 0; i < kSmallFiles; ++i) {
    const TWLFileHandle file = TWLFileOpenA(v, ("Viele\\" + SmallName(i)).c_str(), TWL_OPEN_READ);
    if (file == TWL_INVALID_FILE) return false;
    TWLFileClose(file);
  }
  return true;
}

bool ExportThroughMcopy(const Fixture& f) {
  FreshOut(f);
  return ft::RunTool({"mcopy", "-s", "-n", "-i", f.image, "::/KURZ", f.out + "/"}, {}, 600)
             .exitCode == 0;
}

// The container's volume decrypted and checked by fsck.fat -n.
bool VolumeClean(const Fixture& f) {
  vesp::testing::ExtractOptions options;
  options.password = kPassword;
  std::string error;
  const std::string plain = f.dir + "/after.img";
  if (!vesp::testing::ExtractImage(f.container, options, plain, &error)) {
    std::fprintf(stderr, "extract: %s\n", error.c_str());
    return false;
  }
  std::string report;
  const bool clean = ft::FsckClean(plain, &report);
  if (!clean) std::fprintf(stderr, "fsck.fat -n:\n%s\n", report.c_str());
  std::filesystem::remove(plain);
  return clean;
}

bool ListThroughEngine(TWLVolumeHandle v) {
  TWLFindData* find = TWLFindFirstA(v, "gross");
  int listed = 0;
  for (; find->status == TWL_FIND_ENTRY; TWLFindNext(find)) ++listed;
  TWLFindClose(find);
  return listed == kListed + 2;
}

bool ListThroughMdir(const Fixture& f) {
  return ft::RunTool({"mdir", "-i", f.image, "::/gross"}, {}, 600).exitCode == 0;
}

bool ReadBig(TWLVolumeHandle v) {
  static std::vector<uint8_t> buffer(kChunk);
  const TWLFileHandle file = TWLFileOpenA(v, "BIG.BIN", TWL_OPEN_READ);
  uint64_t total = 0;
  uint32_t n = 0;
  while ((n = TWLFileRead(file, buffer.data(), kChunk)) > 0) total += n;
  TWLFileClose(file);
  return total == kBigBytes;
}

bool WriteBig(TWLVolumeHandle v) {
  static std::vector<uint8_t> buffer(kChunk, 0x3C);
  const TWLFileHandle file = TWLFileOpenA(v, "WRITTEN.BIN", TWL_OPEN_WRITE);
  bool ok = file != TWL_INVALID_FILE;
  for (uint32_t done = 0; ok && done < kBigBytes; done += kChunk)
    ok = TWLFileWrite(file, buffer.data(), kChunk) == kChunk;
  TWLFileClose(file);
  return ok;
}

void Ratio(const char* name, double value, const char* goal) {
  std::printf("RATIO %s: %.2f (goal %s)\n", name, value, goal);
}

}  // namespace

int main() {
  const auto f = MakeFixture();
  vesp::crypto::KeyContext* key = f ? OpenKey(*f) : nullptr;
  if (!key) {
    std::fprintf(stderr, "fat_export_bench: fixture failed\n");
    return 1;
  }
  int32_t error = -1;
  const TWLVolumeHandle v = VespOpenA(f->container.c_str(), kPassword, 0, 0, 0, &error);
  if (v == TWL_INVALID_VOLUME) {
    std::fprintf(stderr, "fat_export_bench: open failed (%d)\n", error);
    return 1;
  }
  // The ceiling: the core's table-path XTS over as many bytes, both ways.
  std::vector<uint8_t> block(kChunk, 0x5A);
  const double decrypt = Best(5, [&] {
    for (uint32_t done = 0; done < kBigBytes; done += kChunk)
      vesp::crypto::XtsDecryptTablePath(key, block.data(), kChunk);
    return true;
  });
  const double encrypt = Best(5, [&] {
    for (uint32_t done = 0; done < kBigBytes; done += kChunk)
      vesp::crypto::XtsEncryptTablePath(key, block.data(), kChunk);
    return true;
  });
  const double xtsDecryptPerByte = decrypt / kBigBytes;
  const double xtsEncryptPerByte = encrypt / kBigBytes;

  const double mcopy = Best(3, [&] { return ExportThroughMcopy(*f); });
  std::fprintf(stderr, "mcopy export %.3f s\n", mcopy);
  const double exportedShort = Best(3, [&] { return ExportThroughEngine(*f, v, "KURZ"); });
  const double exported = Best(3, [&] { return ExportThroughEngine(*f, v, "Viele"); });
  const double lookups = Best(3, [&] { return LookupsOnly(v); });
  const double opens = Best(3, [&] { return OpenCloseOnly(v); });
  std::printf("export 2000x4KiB: path lookups alone %.3f s, open and close alone %.3f s\n", lookups,
              opens);
  const double mdir = Best(5, [&] { return ListThroughMdir(*f); });
  const double listed = Best(5, [&] { return ListThroughEngine(v); });
  const double read = Best(3, [&] { return ReadBig(v); });
  const double written = Best(3, [&] { return WriteBig(v); });
  std::printf(
      "export 2000x4KiB: engine 8.3 names %.3f s, long names %.3f s, mcopy -s %.3f s; "
      "list 10000: engine %.3f s, mdir %.3f s\n",
      exportedShort, exported, mcopy, listed, mdir);
  std::printf("64 MiB: read %.3f s, write %.3f s; table XTS decrypt %.3f s, encrypt %.3f s\n", read,
              written, decrypt, encrypt);
  if (exportedShort > 0 && mcopy > 0)
    Ratio("fat_export_2000x4KiB_vs_mcopy", mcopy / exportedShort, ">= 1.00");
  if (exported > 0 && exportedShort > 0) {
    Ratio("fat_export_2000x4KiB_long_names_vs_8.3", exportedShort / exported, "printed");
    Ratio("fat_export_2000x4KiB_vs_xts_table",
          xtsDecryptPerByte * kSmallFiles * kSmallBytes / exported, "printed");
  }
  if (listed > 0 && mdir > 0) {
    Ratio("fat_list_10000_time_vs_mdir", listed / mdir, "<= 1.00");
    // The folder's slots (three per entry) are the bytes a listing reads.
    Ratio("fat_list_10000_vs_xts_table", xtsDecryptPerByte * (kListed + 2) * 3 * 32 / listed,
          "printed");
  }
  if (read > 0)
    Ratio("fat_read_64MiB_vs_xts_table", xtsDecryptPerByte * kBigBytes / read, ">= 0.80");
  if (written > 0)
    Ratio("fat_write_64MiB_vs_xts_table", xtsEncryptPerByte * kBigBytes / written, ">= 0.80");
  VespClose(v);
  vesp::crypto::FreeKeyContext(key);
  const bool clean = VolumeClean(*f);
  std::printf("fsck.fat -n after the runs: %s\n", clean ? "clean" : "NOT CLEAN");
  return clean ? 0 : 1;
}
