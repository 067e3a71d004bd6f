/*
 * Builds a benchmark fixture on disk: a 300 MiB FAT32 image holding one large pseudo-random file
 * and 40 small ones, wrapped in an XTS container with one password. BigFileRange, OpenFixtureKey
 * and the engine reads all rely on the paths and offsets that MakeFixture stores in the Fixture.
 * BigFileRange reads the plain image's boot sector to turn the big file's first cluster into a
 * byte offset inside the container. OpenContainerKey opens key slot 1 to get a key context. The
 * destructor removes the whole temporary directory.
 */
#include "raw_engine/bench/bench_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "crypto_core/cipher/xts.h"
#include "crypto_core/format/key_slot.h"
#include "crypto_core/testing/container_builder.h"
#include "platform/byte_order.h"
#include "raw_engine/fat/boot_records.h"

namespace VespRawDetail::bench {

namespace ft = vesp::fat_testing;

Fixture::~Fixture() {
  std::error_code ec;
  // The error_code form reports a failed removal in ec instead of throwing.
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

std::unique_ptr<Fixture> MakeFixture() {
  auto f = std::make_unique<Fixture>();
  char tmpl[] = "/dev/shm/vesp-bench-XXXXXX";
  char fallback[] = "/tmp/vesp-bench-XXXXXX";
  // /dev/shm is tried first, then /tmp; made points into the chosen array and is copied into dir
  // right away.
  const char* made = mkdtemp(tmpl);
  if (made == nullptr) made = mkdtemp(fallback);
  // Returning nullptr here destroys f; its destructor removes any directory already made.
  if (made == nullptr) return nullptr;
  f->dir = made;
  f->image = f->dir + "/plain.img";
  f->container = f->dir + "/bench.twly";
  // 300u << 20 is 300 MiB; the options ask mkfs.fat for FAT32 with 8 sectors per cluster.
  if (!ft::MakeFatImage(f->image, 300u << 20, {"-F", "32", "-s", "8"})) {
    std::fprintf(stderr, "mkfs.fat failed\n");
    return nullptr;
  }
  std::vector<uint8_t> big(kBigFileBytes);
  uint32_t x = 12345;
  // A linear congruential generator with fixed seed 12345; keeping the top byte of each state
  // gives the same contents on every run.
  for (auto& b : big) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  const std::string local = f->dir + "/big.local";
  ft::WriteWholeFile(local, big);
  if (!ft::McopyIn(f->image, local, kBigFile)) {
    std::fprintf(stderr, "mcopy failed\n");
    return nullptr;
  }
  for (int i = 0; i < 40; ++i) {
    // Sizes run from 1000 to 1039 bytes, and each file is filled with its own index.
    ft::WriteWholeFile(local, std::vector<uint8_t>(1000 + i, static_cast<uint8_t>(i)));
    if (!ft::McopyIn(f->image, local, "Some document number " + std::to_string(i) + ".txt"))
      return nullptr;
  }
  // The staging copy is no longer needed once mcopy has put its contents into the image.
  unlink(local.c_str());

  if (!WrapInXtsContainer(f->image, f->container, &f->containerStart, &f->dataOffset))
    return nullptr;
  return f;
}

bool WrapInXtsContainer(const std::string& image, const std::string& container,
                        uint64_t* containerStart, uint64_t* dataOffset) {
  vesp::testing::ContainerRecipe recipe;
  recipe.version = 6;
  recipe.cipherCode = VESP_CIPHER_AES_XTS;
  recipe.passwords = {{1, kPassword, 0}};
  std::string error;
  vesp::testing::ContainerFacts facts;
  if (!vesp::testing::MakeContainer(recipe, image, container, &error, &facts)) {
    std::fprintf(stderr, "container: %s\n", error.c_str());
    return false;
  }
  *containerStart = facts.containerStart;
  // containerStart is always written, while dataOffset is written only when a pointer is given.
  if (dataOffset != nullptr) *dataOffset = facts.dataOffset;
  return true;
}

bool BigFileRange(const Fixture& f, uint64_t& first, uint64_t& length) {
  // Boot sector of the plain image; the file's first cluster from its directory entry.
  const auto image = ft::ReadWholeFile(f.image);
  // Shorter than a boot sector, so the field reads below would run past the end.
  if (image.size() < 512) return false;
  using namespace VespRawDetail::boot_field;
  auto le16 = [&](size_t o) { return uint32_t{vesp::platform::LoadLe16(&image[o])}; };
  auto le32 = [&](size_t o) { return vesp::platform::LoadLe32(&image[o]); };
  const uint32_t spc = image[kSectorsPerCluster];
  const uint32_t reserved = le16(kReservedSectors);
  const uint32_t fats = image[kNumberOfFats];
  // FAT32 leaves the 16-bit FAT size at 0 and keeps the size in the 32-bit field.
  const uint32_t fatSectors = le16(kFatSectors16) != 0 ? le16(kFatSectors16) : le32(kFatSectors32);
  // The data region starts after the reserved sectors and every FAT copy; 512-byte sectors are
  // assumed throughout.
  const uint64_t dataSector = reserved + uint64_t{fats} * fatSectors;
  const uint32_t rootCluster = le32(kRootCluster);
  // Clusters are numbered from 2, so cluster c starts (c - 2) * spc sectors into the data region;
  // root cluster 2 starts right at the data region.
  const uint64_t rootByte = (dataSector + uint64_t{rootCluster - 2} * spc) * 512;
  // Only the root directory's first cluster, spc * 512 bytes, is scanned, in 32-byte entries.
  for (uint64_t e = rootByte; e + 32 <= rootByte + spc * 512u; e += 32) {
    // Compares the 11-byte short-name field of the entry.
    if (std::string(reinterpret_cast<const char*>(&image[e]), 11) == "BIG     BIN") {
      // The first cluster is stored in two halves: the low 16 bits at offset 26 and the high 16
      // bits at offset 20.
      const uint32_t cluster = le16(e + 26) | (le16(e + 20) << 16);
      // Adding containerStart and dataOffset moves the plain-image offset to the same cluster
      // inside the container file.
      first = f.containerStart + f.dataOffset + (dataSector + uint64_t{cluster - 2} * spc) * 512;
      // The file size is at offset 28 of the entry.
      length = le32(e + 28);
      return true;
    }
  }
  return false;
}

vesp::crypto::KeyContext* OpenFixtureKey(const Fixture& f) {
  return OpenContainerKey(f.container, f.containerStart);
}

vesp::crypto::KeyContext* OpenContainerKey(const std::string& container, uint64_t containerStart) {
  const auto bytes = ft::ReadWholeFile(container);
  // The image must hold at least 5632 bytes from containerStart before the key slot is opened
  // there.
  if (bytes.size() < containerStart + 5632) return nullptr;
  int32_t version = 0;
  uint32_t dataStart[2];
  vesp::crypto::KeyContext* context = nullptr;
  if (vesp::crypto::OpenKeySlot(bytes.data() + containerStart, 1, kPassword, 12, &version, &context,
                                dataStart) != 0) {
    vesp::crypto::FreeKeyContext(context);
    return nullptr;
  }
  return context;
}

uint64_t ReadFileThroughEngine(TWLVolumeHandle volume, const char* name,
                               std::vector<uint8_t>& buffer) {
  const TWLFileHandle file = TWLFileOpenA(volume, name, TWL_OPEN_READ);
  uint64_t total = 0;
  // At most 1000 reads of buffer.size() bytes; a read that returns 0 ends the loop early.
  for (int i = 0; i < 1000; ++i) {
    const uint32_t n = TWLFileRead(file, buffer.data(), static_cast<uint32_t>(buffer.size()));
    if (n == 0) break;
    total += n;
  }
  TWLFileClose(file);
  return total;
}

void DecryptBigFileTablePath(const vesp::crypto::KeyContext* context) {
  constexpr uint32_t kChunk = 1u << 20;
  // Static, so the 1 MiB buffer is made once and reused by every call.
  static std::vector<uint8_t> buffer(kChunk, 0x5A);
  // Covers kBigFileBytes in 1 MiB steps, rounded up to whole chunks, and passes the same buffer
  // every time.
  for (uint32_t done = 0; done < kBigFileBytes; done += kChunk) {
    vesp::crypto::XtsDecryptTablePath(context, buffer.data(), kChunk);
  }
}

}  // namespace VespRawDetail::bench
