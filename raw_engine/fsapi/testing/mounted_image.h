// A FatImage mounted through the export layer: its bytes go into a memory sector source,
// the volume is registered as the open functions register it, and Unmount() closes it and
// writes the bytes back into the image file for the outside tools to check.
#pragma once

#include "raw_engine/fsapi/testing/fat_image.h"
#include "raw_engine/include/TWLRawEngine.h"

namespace vesp::fat_testing {
class MemorySectorSource;
}

namespace vesp::testing {

class MountedImage {
 public:
  // A read-only mount never writes the image file back.
  explicit MountedImage(const FatImage& image, bool readOnly = false);
  ~MountedImage();
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;

  TWLVolumeHandle handle() const { return handle_; }
  // Closes the volume (as VespClose does) and writes the image file back.
  void Unmount();

 private:
  const FatImage& image_;
  bool readOnly_;
  vesp::fat_testing::MemorySectorSource* source_ = nullptr;  // owned by the volume
  TWLVolumeHandle handle_ = TWL_INVALID_VOLUME;
};

}  // namespace vesp::testing
