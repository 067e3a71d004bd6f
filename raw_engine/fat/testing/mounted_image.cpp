/*
 * Keeps a volume image in a memory source and mounts a FAT volume over it. Save unmounts, writes
 * the bytes to a file and can mount again over the same source. Load reads a file into a new
 * source and mounts that.
 */
#include "raw_engine/fat/testing/mounted_image.h"

namespace vesp::fat_testing {

bool MountedImage::Mount(std::vector<uint8_t> image, bool readOnly) {
  // The old volume goes before its source is replaced, since it reads and writes through that
  // source's pointer.
  volume_.reset();
  readOnly_ = readOnly;
  source_ = std::make_unique<MemorySectorSource>(std::move(image), readOnly);
  volume_ = VespRawDetail::MountFatVolume(source_.get());
  return volume_ != nullptr;
}

void MountedImage::Unmount() { volume_.reset(); }

bool MountedImage::Save(const std::string& path, bool remount) {
  Unmount();
  // Unmounting first lets the volume write its state back into the image before the bytes reach
  // the file.
  if (!WriteWholeFile(path, source_->Image())) return false;
  if (remount) volume_ = VespRawDetail::MountFatVolume(source_.get());
  return true;
}

bool MountedImage::Load(const std::string& path) { return Mount(ReadWholeFile(path), readOnly_); }

std::vector<uint8_t> MkfsImage(const TempDir& dir, uint64_t bytes,
                               const std::vector<std::string>& args) {
  const std::string path = dir.File("mkfs.img");
  if (!MakeFatImage(path, bytes, args)) return {};
  return ReadWholeFile(path);
}

}  // namespace vesp::fat_testing
