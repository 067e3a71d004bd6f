// Fuzz target: a small FAT12 or FAT16 volume whose root folder, first data clusters and
// the start of its FAT come from the input, listed through the find exports with a mask
// the input types. Hostile folders (cycles, cross-links, broken chains, absurd names and
// sizes) must end the walk in bounded time without touching memory outside the engine's
// own; hostile masks (wildcard runs, invalid UTF-8, lone surrogates) must compile and
// match in bounded time.
//
// What it reaches: the find exports in both forms (...A with UTF-8 texts, ...W with
// UTF-16 ones) and with or without the walk into subfolders, mask compilation and
// matching against every name the folders hold, the folder walk with its cycle and
// chain checks, and the size, open and read exports on each file the listing found,
// by the path the listing gave. The base image of each layout is built once; an input
// patches its root, data clusters and FAT in an overlay. find_listing_fuzz.dict holds
// the wildcards and awkward characters users type.
//
// Input: [flags: FAT16, read-only, A forms, no recursion, plain FindFirst][mask length]
// [mask bytes][root bytes][data cluster bytes]...[FAT bytes: the last quarter, <= 256].
// A W mask's bytes are Latin-1 characters, except 0xF0..0xFF, which take the next two
// bytes as one UTF-16 unit (low byte first).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fuzz_cursor.h"
#include "platform/utf16.h"
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/testing/sector_sources.h"
#include "raw_engine/fsapi/volume_registry.h"
#include "raw_engine/include/TWLRawEngine.h"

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

// Where the parts of the image that inputs change start.
struct Regions {
  size_t fatStart, fatBytes, rootStart, rootBytes, dataStart;
};

Regions RegionsOf(const Layout& layout) {
  Regions r{};
  r.fatStart = 512;
  r.fatBytes = size_t(layout.fatSectors) * 512;
  r.rootStart = r.fatStart + size_t(layout.fatCount) * r.fatBytes;
  r.rootBytes = size_t(layout.rootEntries) * 32;
  r.dataStart = r.rootStart + r.rootBytes;
  return r;
}

// A volume with an empty root whose every cluster is a chain of its own, so that folders
// the input names can be read; made once per layout.
std::vector<uint8_t> BuildBase(const Layout& layout) {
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

  const Regions r = RegionsOf(layout);
  const bool fat12 = layout.totalSectors < 4085;
  std::vector<uint8_t> fat(r.fatBytes, 0);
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
  for (uint8_t copy = 0; copy < layout.fatCount; ++copy)
    std::memcpy(image.data() + r.fatStart + size_t(copy) * r.fatBytes, fat.data(), r.fatBytes);
  return image;
}

const std::vector<uint8_t>& Base(bool fat16) {
  static const std::vector<uint8_t> images[2] = {BuildBase(kFat12), BuildBase(kFat16)};
  return images[fat16 ? 1 : 0];
}

// The input's image bytes over the base: the tail's FAT bytes into every FAT copy (XORed
// over the one-cluster chains), then the root folder, then the data clusters from
// cluster 2 on (both zero in the base, so they land as they are).
void PatchImage(vesp::fat_testing::OverlaySectorSource& source, const Layout& layout,
                const uint8_t* data, size_t size) {
  const Regions r = RegionsOf(layout);
  const size_t fatPart = std::min<size_t>(size / 4, 256);
  for (uint8_t copy = 0; copy < layout.fatCount; ++copy)
    source.Patch(r.fatStart + size_t(copy) * r.fatBytes, data + size - fatPart, fatPart);
  size -= fatPart;
  const size_t rootPart = std::min(size, r.rootBytes);
  source.Patch(r.rootStart, data, rootPart);
  data += rootPart;
  size -= rootPart;
  source.Patch(r.dataStart, data, size);
}

// The mask as the W forms take it (see the input's layout above).
std::u16string WideMask(std::string_view bytes) {
  std::u16string mask;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t b = uint8_t(bytes[i]);
    if (b >= 0xF0 && i + 2 < bytes.size()) {
      mask.push_back(char16_t(uint8_t(bytes[i + 1]) | (uint8_t(bytes[i + 2]) << 8)));
      i += 2;
    } else {
      mask.push_back(char16_t(b));
    }
  }
  return mask;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesp::platform::FuzzCursor c(data, size);
  const uint8_t flags = c.Byte();
  const bool fat16 = (flags & 1) != 0;
  const bool readOnly = (flags & 2) != 0;
  const bool narrow = (flags & 4) != 0;
  const uint32_t recurse = (flags & 8) != 0 ? 0 : 1;
  const bool plain = (flags & 16) != 0;
  // Texts end at their first zero, as a caller's would.
  std::string_view maskBytes = c.Text(63);
  maskBytes = maskBytes.substr(0, maskBytes.find('\0'));
  const size_t used = std::min(size, 2 + maskBytes.size());
  const Layout& layout = fat16 ? kFat16 : kFat12;
  auto source = std::make_unique<vesp::fat_testing::OverlaySectorSource>(Base(fat16), readOnly);
  PatchImage(*source, layout, data + used, size - used);
  auto volume = VespRawDetail::MountFatVolume(source.get());
  if (!volume) return 0;
  volume->SetOwnedSource(std::move(source));
  const TWLVolumeHandle handle = VespRawDetail::RegisterVolume(std::move(volume));
  if (handle == TWL_INVALID_VOLUME) return 0;

  const std::string narrowMask(maskBytes);
  const std::u16string wideMask = WideMask(maskBytes);
  TWLFindData* find;
  if (narrow) {
    find = plain ? TWLFindFirstA(handle, "")
                 : TWLFindFirstExA(handle, "", narrowMask.c_str(), recurse);
  } else {
    find = plain ? TWLFindFirstW(handle, u"")
                 : TWLFindFirstExW(handle, u"", wideMask.c_str(), recurse);
  }
  std::vector<std::u16string> files;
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
  // What the listing found must also be reachable by path, and readable, in the same form.
  char buffer[4096];
  for (const auto& path : files) {
    TWLFileHandle file;
    if (narrow) {
      const auto utf8 = vesp::platform::Utf16ToUtf8(path);
      if (!utf8) continue;
      TWLFileGetSizeA(handle, utf8->c_str());
      file = TWLFileOpenA(handle, utf8->c_str(), TWL_OPEN_READ);
    } else {
      TWLFileGetSizeW(handle, path.c_str());
      file = TWLFileOpenW(handle, path.c_str(), TWL_OPEN_READ);
    }
    for (int i = 0; i < 16 && TWLFileRead(file, buffer, sizeof buffer) != 0; ++i) {}
    TWLFileClose(file);
  }
  VespRawDetail::UnregisterVolume(handle);
  return 0;
}
