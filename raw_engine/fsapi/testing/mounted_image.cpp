/*
 * Mounts a FatImage through the registry the open functions use, so tests drive the exports on
 * real image bytes. The volume owns the memory source; Unmount gets it back from CloseVolume and,
 * unless the mount is read-only, copies its bytes into the image file.
 */
#include "raw_engine/fsapi/testing/mounted_image.h"

#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/testing/sector_sources.h"
#include "raw_engine/fsapi/volume_registry.h"

#include <stdexcept>

namespace vesp::testing {

MountedImage::MountedImage(const FatImage& image, bool readOnly)
    : image_(image), readOnly_(readOnly) {
  auto source = std::make_unique<vesp::fat_testing::MemorySectorSource>(image.Bytes(), readOnly);
  auto volume = VespRawDetail::MountFatVolume(source.get());
  if (!volume) throw std::runtime_error("the image does not mount: " + image.path());
  // The pointer is taken here, before the move on the next line empties `source`.
  source_ = source.get();
  volume->SetOwnedSource(std::move(source));
  handle_ = VespRawDetail::RegisterVolume(std::move(volume));
  if (handle_ == TWL_INVALID_VOLUME) throw std::runtime_error("no volume handle");
}

MountedImage::~MountedImage() { Unmount(); }

void MountedImage::Unmount() {
  if (handle_ == TWL_INVALID_VOLUME) return;
  // The close writes the volume's last FSInfo counters, then hands the source back.
  const std::unique_ptr<IRawVespVolume> source = VespRawDetail::CloseVolume(handle_);
  if (source && !readOnly_)
    image_.WriteBytes(static_cast<vesp::fat_testing::MemorySectorSource&>(*source).Image());
  handle_ = TWL_INVALID_VOLUME;
  source_ = nullptr;
}

}  // namespace vesp::testing
