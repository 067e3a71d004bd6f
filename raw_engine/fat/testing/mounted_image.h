// A volume image in memory mounted through the memory source, with the steps tests
// need around it: make it with mkfs.fat, hand it to the outside tools as a file, and
// take it back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/fat/testing/sector_sources.h"

namespace vesp::fat_testing {

class MountedImage {
 public:
  MountedImage() = default;
  // Mounts `image`; false when the volume does not mount.
  bool Mount(std::vector<uint8_t> image, bool readOnly = false);
  // Closes the volume (counters written back) and keeps the image.
  void Unmount();
  // Unmounts, writes the image to `path`, and mounts it again afterwards when asked.
  bool Save(const std::string& path, bool remount = true);
  // Reads the image back from `path` (after outside tools changed it) and mounts it.
  bool Load(const std::string& path);

  VespRawDetail::FatVolume& Volume() { return *volume_; }
  MemorySectorSource& Source() { return *source_; }
  std::vector<uint8_t>& Image() { return source_->Image(); }
  bool IsMounted() const { return volume_ != nullptr; }

 private:
  std::unique_ptr<MemorySectorSource> source_;
  std::unique_ptr<VespRawDetail::FatVolume> volume_;
  bool readOnly_ = false;
};

// An image made by mkfs.fat in `dir` (name "mkfs.img"), returned as bytes.
std::vector<uint8_t> MkfsImage(const TempDir& dir, uint64_t bytes,
                               const std::vector<std::string>& args);

}  // namespace vesp::fat_testing
