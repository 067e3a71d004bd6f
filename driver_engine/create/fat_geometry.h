// Chooses FAT12, FAT16 or FAT32 and the sizes of its areas for a new volume.
#pragma once

#include <cstdint>

#include "driver_engine/create/boot_parameters.h"
#include "driver_engine/operation/progress.h"

namespace vesp::creation {

// Cluster size in bytes for a volume of the given number of 512-byte sectors.
uint32_t ClusterSizeForSectors(uint64_t sectors);

// Fills every field of params for a volume of volumeBytes bytes. With noFileSystem the
// layout type becomes FAT_LAYOUT_NONE and the other fields stay as computed.
void ComputeFatGeometry(uint64_t volumeBytes, bool noFileSystem, uint32_t serialNumber,
                        BootParameters& params);

// The data cluster count a reader derives from the boot sector that params describe.
uint64_t ReaderClusterCount(const BootParameters& params);

// Number of volume sectors a quick layout writes (boot area, both FATs, root directory).
uint64_t QuickLayoutSectorCount(const BootParameters& params);

using driver::ProgressStepFor;

}  // namespace vesp::creation
