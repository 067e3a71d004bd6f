// The mounted-drives list the stand-in writes into the engine's 13524-byte buffer: a bit
// per mounted drive (bit 0 = A), then for each drive A to Z the container path as it came
// in the mount request (UTF-16, zero-terminated; all zeros for a free drive).
#pragma once

#include <cstdint>

#include "driver_engine/protocol/driver_protocol.h"

namespace vesp::driver::protocol {

inline constexpr uint32_t kDriveCount = 26;

#pragma pack(push, 1)
struct MountedDrivesList {
  uint32_t mountedMask;
  uint8_t containerPath[kDriveCount][kPathBytes];
};
#pragma pack(pop)
static_assert(sizeof(MountedDrivesList) == kMountedDrivesBytes);

}  // namespace vesp::driver::protocol
