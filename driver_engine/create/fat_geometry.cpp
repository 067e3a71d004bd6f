#include "driver_engine/create/fat_geometry.h"

#include <cstring>

namespace vesp::creation {
namespace {

uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// a - b, or 0 where b is larger: tiny volumes must not wrap around.
uint64_t Minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

constexpr uint64_t kFat12MaxClusters = 4084;   // a reader sees FAT16 from 4085 on
constexpr uint64_t kFat16MaxClusters = 65524;  // and FAT32 from 65525 on

uint64_t FatEntryCapacity(int32_t layoutType, uint64_t fatSectors) {
  switch (layoutType) {
    case FAT_LAYOUT_12:
      return fatSectors * kSectorBytes * 2 / 3;
    case FAT_LAYOUT_16:
      return fatSectors * kSectorBytes / 2;
    default:
      return fatSectors * kSectorBytes / 4;
  }
}

bool CountFitsType(int32_t layoutType, uint64_t clusters) {
  switch (layoutType) {
    case FAT_LAYOUT_12:
      return clusters <= kFat12MaxClusters;
    case FAT_LAYOUT_16:
      return clusters > kFat12MaxClusters && clusters <= kFat16MaxClusters;
    default:
      return clusters > kFat16MaxClusters;
  }
}

// The trials below can pick a type whose cluster count, as a reader derives it from the
// written boot sector, lies across the type's threshold, or a FAT too short for every
// cluster. Growing the FAT takes sectors from the data area until both agree; sizes the
// trials get right are left exactly as they are.
void MakeTypeAgreeWithCount(BootParameters& params) {
  // Each added FAT sector removes at least one data sector, so this ends well within
  // the volume's sector count; the bound only guards against a reasoning slip.
  for (uint64_t guard = 0; guard <= params.totalSectors; ++guard) {
    const uint64_t clusters = ReaderClusterCount(params);
    if (CountFitsType(params.layoutType, clusters) &&
        FatEntryCapacity(params.layoutType, params.fatSectors) >= clusters + 2) {
      return;
    }
    if (params.layoutType == FAT_LAYOUT_32 && clusters <= kFat16MaxClusters) {
      return;  // a larger FAT cannot raise the count; the FAT32 trial never gets here
    }
    params.fatSectors += 1;
    params.fatAreaSectors = params.fatCount * params.fatSectors;
    if (params.layoutType == FAT_LAYOUT_32) {
      params.clusterCount = ReaderClusterCount(params);
    }
  }
}

}  // namespace

uint32_t ClusterSizeForSectors(uint64_t s) {
  if (s <= 66600) return 512;
  if (s < 0x20000) return 1024;
  if (s < 0x100000) return 2048;
  if (s < 0x1000000) return 4096;
  if (s < 0x4000000) return 8192;
  if (s < (uint64_t{1} << 37)) return 32768;
  return 65536;
}

void ComputeFatGeometry(uint64_t volumeBytes, bool noFileSystem, uint32_t serialNumber,
                        BootParameters& p) {
  p = BootParameters{};
  std::memcpy(p.oemName, "MSDOS5.0", 8);
  std::memcpy(p.volumeLabel, "NO NAME    ", 11);
  p.bytesPerSector = kSectorBytes;
  p.mediaDescriptor = 0xF8;
  p.fatCount = 2;
  p.rootEntries = 512;

  p.clusterBytes = ClusterSizeForSectors(volumeBytes / kSectorBytes);
  const uint32_t ratio = p.clusterBytes / kSectorBytes;
  p.sectorsPerCluster = 1;
  while (p.sectorsPerCluster * 2 <= ratio && p.sectorsPerCluster < 128) {
    p.sectorsPerCluster *= 2;
  }
  p.totalSectors = volumeBytes / kSectorBytes;
  p.serialNumber = serialNumber;
  const uint64_t t = p.totalSectors;
  const uint64_t spc = p.sectorsPerCluster;

  // FAT32 trial.
  uint64_t c = Minus(t, 32) / spc;
  p.fatSectors = CeilDiv(4 * c, 512);
  p.fatAreaSectors = 2 * p.fatSectors;
  p.clusterCount = Minus(t, p.fatAreaSectors + 32) / spc;
  p.rootBytes = 512 * 32;
  if (p.clusterCount > 0xFFF4) {
    p.layoutType = FAT_LAYOUT_32;
    p.rootBytes = p.clusterBytes * 512;
  } else {
    // FAT16 trial; it and the FAT12 one leave 36 sectors, three more than the layout
    // places before the data.
    c = Minus(t, 36) / spc;
    p.fatSectors = CeilDiv(2 * c, 512);
    p.fatAreaSectors = 2 * p.fatSectors;
    p.clusterCount = Minus(t, p.fatAreaSectors + 36) / spc;
    if (p.clusterCount >= 4085) {
      p.layoutType = FAT_LAYOUT_16;
    } else {
      c = Minus(t, 36) / spc;
      p.fatSectors = CeilDiv(CeilDiv(3 * c, 2), 512);
      p.fatAreaSectors = 2 * p.fatSectors;
      p.layoutType = FAT_LAYOUT_12;
    }
  }
  MakeTypeAgreeWithCount(p);
  if (noFileSystem) p.layoutType = FAT_LAYOUT_NONE;
}

uint64_t ReaderClusterCount(const BootParameters& p) {
  const bool fat32 = p.layoutType == FAT_LAYOUT_32;
  const uint64_t reserved = fat32 ? kFat32ReservedSectors : kFat1216ReservedSectors;
  const uint64_t root = fat32 ? 0 : kFat1216RootSectors;
  const uint64_t spc = p.sectorsPerCluster ? p.sectorsPerCluster : 1;
  return Minus(p.totalSectors, reserved + p.fatCount * p.fatSectors + root) / spc;
}

uint64_t QuickLayoutSectorCount(const BootParameters& p) {
  switch (p.layoutType) {
    case FAT_LAYOUT_NONE:
      return 1;
    case FAT_LAYOUT_32:
      return p.fatCount * p.fatSectors + p.rootBytes / 512 + 32;
    default:
      return p.fatCount * p.fatSectors + p.rootBytes / 512 + 1;
  }
}

}  // namespace vesp::creation
