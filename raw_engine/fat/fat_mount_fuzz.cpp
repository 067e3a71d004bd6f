// Mounting volumes whose boot sector, FAT and root folder come from the fuzzer, then
// listing, reading and changing them. A built image of each FAT type is the base; the
// input patches it, and writes land in an overlay so the base stays as built.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "raw_engine/fat/fat_names.h"
#include "raw_engine/fat/fat_stream.h"
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/path_lookup.h"
#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/fat/volume_ops.h"

using namespace vesp::raw;

namespace {

class OverlaySource : public IRawVespVolume {
 public:
  explicit OverlaySource(const std::vector<uint8_t>& base) : base_(base) {}
  uint16_t BytesPerSector() override { return 512; }
  uint32_t SectorCount() override { return uint32_t(base_.size() / 512); }
  bool IsReadOnly() override { return false; }
  bool ReadSectors(uint32_t first, uint32_t count, void* buffer) override {
    if (uint64_t(first) + count > SectorCount()) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < count; ++i) {
      const auto it = overlay_.find(first + i);
      std::memcpy(
          out + size_t(i) * 512,
          it != overlay_.end() ? it->second.data() : base_.data() + (uint64_t(first) + i) * 512,
          512);
    }
    return true;
  }
  bool WriteSectors(uint32_t first, uint32_t count, const void* buffer) override {
    if (uint64_t(first) + count > SectorCount() || count > 4096) return false;
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; i < count; ++i) {
      auto& sector = overlay_[first + i];
      sector.resize(512);
      std::memcpy(sector.data(), in + size_t(i) * 512, 512);
    }
    return true;
  }
  void Patch(uint64_t offset, const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length && offset + i < base_.size(); ++i) {
      const uint32_t sector = uint32_t((offset + i) / 512);
      auto& s = overlay_[sector];
      if (s.empty())
        s.assign(base_.begin() + uint64_t(sector) * 512,
                 base_.begin() + uint64_t(sector) * 512 + 512);
      s[(offset + i) % 512] ^= bytes[i];
    }
  }

 private:
  const std::vector<uint8_t>& base_;
  std::map<uint32_t, std::vector<uint8_t>> overlay_;
};

const std::vector<uint8_t>& Base(int type) {
  static const std::vector<uint8_t> images[3] = {
      vesp::fat_testing::BuildFatImage(12, 300),
      vesp::fat_testing::BuildFatImage(16, 4100),
      vesp::fat_testing::BuildFatImage(32, 65525),
  };
  return images[type];
}

void Walk(FatVolume& v, uint32_t cluster, const std::u16string& path, int depth, int& budget,
          std::vector<std::u16string>& files) {
  if (depth > 6 || budget <= 0) return;
  auto stream = OpenClusterStream(v, 1, cluster);
  DirEntry e;
  std::vector<std::pair<std::u16string, uint32_t>> folders;
  while (budget-- > 0 && ReadDirEntryInto(v, *stream, e)) {
    if (e.IsDeleted() || e.IsVolumeLabel() || e.bytes[0] == '.') continue;
    const std::u16string child = path.empty() ? DisplayName(e) : path + u"\\" + DisplayName(e);
    if (e.IsFolder()) {
      folders.emplace_back(child, e.FirstCluster());
      continue;
    }
    if (files.size() < 4) files.push_back(child);
    auto file = OpenFileStream(v, child, 1);
    if (!file) continue;
    uint8_t buffer[4096];
    for (int i = 0; i < 16 && file->Read(buffer, sizeof buffer) > 0; ++i) {}
  }
  for (const auto& [child, inner] : folders) Walk(v, inner, child, depth + 1, budget, files);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int type = data[0] % 3;
  OverlaySource source(Base(type));
  size_t at = 1;
  // Up to 96 bytes change the boot sector's fields, up to 1024 the start of the first
  // FAT, the rest the first root folder sectors.
  const size_t boot = std::min<size_t>(size - at, 96);
  source.Patch(0, data + at, boot);
  at += boot;
  const uint64_t fatStart = uint64_t(type == 2 ? 32 : 1) * 512;
  const size_t fat = std::min<size_t>(size - at, 1024);
  source.Patch(fatStart, data + at, fat);
  at += fat;
  auto volume = MountFatVolume(&source);
  if (!volume) return 0;
  if (size > at) {
    const uint64_t rootStart = type == 2
                                   ? volume->SectorOfCluster(volume->Geometry().rootCluster) * 512
                                   : uint64_t(volume->Geometry().rootDirFirstSector) * 512;
    source.Patch(rootStart, data + at, std::min<size_t>(size - at, 4096));
    volume = MountFatVolume(&source);  // start over with a cold cache
    if (!volume) return 0;
  }
  int budget = 3000;
  std::vector<std::u16string> files;
  Walk(*volume, volume->RootFolderCluster(), u"", 0, budget, files);
  // Files found on the volume are appended to, cut and deleted, through two handles.
  const std::vector<uint8_t> tail(5000, 0x37);
  for (size_t i = 0; i < files.size(); ++i) {
    auto a = OpenFileStream(*volume, files[i], 1);
    auto b = OpenFileStream(*volume, files[i], 1);
    if (!a || !b) continue;
    SeekFile(*a, 0, 1);
    a->Write(tail.data(), uint32_t(tail.size()));
    b->SetPosition(uint32_t(i * 1000 + 1));
    b->Truncate();
    uint8_t buffer[512];
    a->Read(buffer, sizeof buffer);
    a.reset();
    b.reset();
    if (i % 2 == 1) DeleteEntry(*volume, files[i]);
  }
  volume->FreeBytes();
  VolumeLabel(*volume);
  auto file = OpenFileStream(*volume, u"fuzz new file.txt", 6);
  if (file) {
    const std::vector<uint8_t> bytes(3000, 0x42);
    file->Write(bytes.data(), uint32_t(bytes.size()));
    file->SetPosition(1000);
    file->Truncate();
    file.reset();
  }
  MakeFolder(*volume, u"fuzz folder");
  RenameEntry(*volume, u"fuzz new file.txt", u"renamed by the fuzzer");
  MoveEntry(*volume, u"renamed by the fuzzer", u"fuzz folder");
  RemoveFolderTree(*volume, u"fuzz folder");
  volume->RefreshFsInfo();
  return 0;
}
