#include "driver_engine/speed/size_limits.h"

#include "driver_engine/system/file_system_kind.h"

namespace vesp::driver {

uint64_t MaxVolumeSizeKBOnDrive(const char* path) {
  if (path == nullptr) return 90;
  FileSystemTraits traits;
  // A name without a drive part here ("\\server\share") has no drive to examine either.
  if (FileSystemTraitsOf(path, traits) != 0) return 1;
  return traits.largeFiles ? kMaxVolumeSizeKB : kMaxFileSizeOnSmallDrivesKB;
}

}  // namespace vesp::driver
