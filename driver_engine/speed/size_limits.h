// How large a container may be: in general, on the drive that holds a path, and as the
// creation exports accept it.
#pragma once

#include <cstdint>

namespace vesp::driver {

inline constexpr uint64_t kMaxVolumeSizeKB = uint64_t{1} << 31;             // 2 TB
inline constexpr uint64_t kMaxFileSizeOnSmallDrivesKB = uint64_t{1} << 22;  // 4 GB
inline constexpr uint64_t kMaxAllowedVolumeBytes = uint64_t{1} << 41;

// kMaxVolumeSizeKB where the drive of path holds files beyond 4 GB, else
// kMaxFileSizeOnSmallDrivesKB; the error values share the answer: 90 for no path, 1 when
// the drive cannot be examined.
uint64_t MaxVolumeSizeKBOnDrive(const char* path);

}  // namespace vesp::driver
