// Fuzz target: a small FAT12 or FAT16 volume whose root folder, first data clusters and
// the start of its FAT come from the input, listed recursively through the find exports. Hostile
// folders (cycles, cross-links, broken chains, absurd names and sizes) must end the walk
// in bounded time without touching memory outside the engine's own.
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/testing/sector_sources.h"
#include "raw_engine/fsapi/volume_registry.h"
#include "raw_engine/include/TWLRawEngine.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Layout {
  uint32_t totalSectors;
  uint16_t fatSectors;
  uint8_t fatCount;
  uint16_t rootEntries;
};

constexpr Layout kFat12{200, 1, 2, 64};
constexpr Layout kFat16{4200, 17, 1, 32};

void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

std::vector<uint8_t> BuildImage(const Layout& layout, const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(size_t(layout.totalSectors) * 512, 0);
  uint8_t* boot = image.data();
  boot[0] = 0xEB;
  boot[1] = 0x3C;
  boot[2] = 0x90;
  std::memcpy(boot + 3, "MSWIN4.1", 8);
  Put16(boot + 11, 512);
  boot[13] = 1;  // sectors per cluster
  Put16(boot + 14, 1);
  boot[16] = layout.fatCount;
  Put16(boot + 17, layout.rootEntries);
  Put16(boot + 19, uint16_t(layout.totalSectors));
  boot[21] = 0xF8;
  Put16(boot + 22, layout.fatSectors);
  Put32(boot + 32, 0);
  boot[510] = 0x55;
  boot[511] = 0xAA;

  const size_t fatStart = 512;
  const size_t fatBytes = size_t(layout.fatSectors) * 512;
  const size_t rootStart = fatStart + size_t(layout.fatCount) * fatBytes;
  const size_t rootBytes = size_t(layout.rootEntries) * 32;
  const size_t dataStart = rootStart + rootBytes;
  const bool fat12 = layout.totalSectors < 4085;

  // Every cluster starts as a chain of its own, so that folders the input names can be
  // read; the input's tail may then overwrite the start of the FAT with chains of its own.
  std::vector<uint8_t> fat(fatBytes, 0);
  const uint32_t clusters = layout.totalSectors;  // more than there are; cut by the FAT size
  for (uint32_t n = 0; n < clusters; ++n) {
    const uint32_t value = n == 0 ? 0xFF8 : 0xFFF;
    if (fat12) {
      const size_t at = n + n / 2;
      if (at + 1 >= fat.size()) break;
      uint16_t w = uint16_t(fat[at] | (fat[at + 1] << 8));
      w = (n & 1) ? uint16_t((w & 0x000F) | (value << 4)) : uint16_t((w & 0xF000) | value);
      fat[at] = uint8_t(w);
      fat[at + 1] = uint8_t(w >> 8);
    } else {
      if (size_t(n) * 2 + 1 >= fat.size()) break;
      Put16(fat.data() + n * 2, uint16_t(0xFFF0 | value));
    }
  }
  const size_t fatPart = std::min<size_t>(size / 4, 256);
  std::memcpy(fat.data(), data + size - fatPart, fatPart);
  size -= fatPart;
  for (uint8_t copy = 0; copy < layout.fatCount; ++copy)
    std::memcpy(image.data() + fatStart + size_t(copy) * fatBytes, fat.data(), fatBytes);

  // Then the root folder, then the data clusters from cluster 2 on.
  const size_t rootPart = std::min(size, rootBytes);
  std::memcpy(image.data() + rootStart, data, rootPart);
  data += rootPart;
  size -= rootPart;
  const size_t dataPart = std::min(size, image.size() - dataStart);
  std::memcpy(image.data() + dataStart, data, dataPart);
  return image;
}

}  // namespace

// Interesting folders need a few hundred bytes: let inputs grow to that size at once
// instead of creeping up from a handful of bytes.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char lenControl[] = "-len_control=0";
  static char maxLen[] = "-max_len=4096";
  args.assign(*argv, *argv + *argc);
  args.push_back(lenControl);
  args.push_back(maxLen);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Layout& layout = (data[0] & 1) ? kFat16 : kFat12;
  const bool readOnly = (data[0] & 2) != 0;
  auto source = std::make_unique<vesp::fat_testing::MemorySectorSource>(
      BuildImage(layout, data + 1, size - 1), readOnly);
  auto volume = vesp::raw::MountFatVolume(source.get());
  if (!volume) return 0;
  volume->SetOwnedSource(std::move(source));
  const TWLVolumeHandle handle = vesp::raw::RegisterVolume(std::move(volume));
  if (handle == TWL_INVALID_VOLUME) return 0;

  std::vector<std::u16string> files;
  TWLFindData* find = TWLFindFirstExW(handle, u"", u"*", 1);
  if (find != nullptr) {
    for (int step = 0; step < 20000 && find->status == TWL_FIND_ENTRY; ++step) {
      if (files.size() < 8 && (find->attributes & TWL_ATTR_FOLDER) == 0) {
        char16_t folder[TWL_FIND_NAME_CHARS], name[TWL_FIND_NAME_CHARS];
        TWLCopyFindText(folder, find->folder);
        TWLCopyFindText(name, find->displayName);
        std::u16string path(folder);
        if (!path.empty()) path += u'\\';
        path += name;
        files.push_back(path);
      }
      TWLFindNext(find);
    }
    TWLFindClose(find);
  }
  // What the listing found must also be reachable by path, and readable.
  char buffer[4096];
  for (const auto& path : files) {
    TWLFileGetSizeW(handle, path.c_str());
    const TWLFileHandle file = TWLFileOpenW(handle, path.c_str(), TWL_OPEN_READ);
    for (int i = 0; i < 16 && TWLFileRead(file, buffer, sizeof buffer) != 0; ++i) {}
    TWLFileClose(file);
  }
  vesp::raw::UnregisterVolume(handle);
  return 0;
}
