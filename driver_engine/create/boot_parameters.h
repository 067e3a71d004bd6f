// The geometry of a new FAT volume, as the layout writer lays it out.
#pragma once

#include <cstdint>

namespace vesp::creation {

enum FatLayoutType : int32_t {
  FAT_LAYOUT_12 = 12,
  FAT_LAYOUT_16 = 16,
  FAT_LAYOUT_32 = 32,
  FAT_LAYOUT_NONE = 64,
};

// Kept at the start of the creator's locked work buffer, in this field order.
struct BootParameters {
  int32_t layoutType = FAT_LAYOUT_NONE;
  char oemName[8] = {};
  char volumeLabel[11] = {};
  uint32_t serialNumber = 0;
  uint32_t sectorsPerCluster = 0;
  uint64_t totalSectors = 0;
  uint32_t bytesPerSector = 0;
  uint64_t fatSectors = 0;
  uint8_t fatCount = 0;
  uint64_t fatAreaSectors = 0;
  uint64_t clusterCount = 0;
  uint32_t clusterBytes = 0;
  uint32_t rootBytes = 0;
  uint32_t mediaDescriptor = 0;
  uint32_t rootEntries = 0;
};

inline constexpr uint32_t kSectorBytes = 512;
inline constexpr uint32_t kFat32ReservedSectors = 32;
inline constexpr uint32_t kFat1216ReservedSectors = 1;
inline constexpr uint32_t kFat1216RootSectors = 32;  // 512 entries of 32 bytes

}  // namespace vesp::creation
