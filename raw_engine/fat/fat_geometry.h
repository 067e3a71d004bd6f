// Where a FAT volume's parts lie, as its boot sector describes them and the mount checked
// them against the sector source.
#pragma once

#include <cstdint>

namespace VespRawDetail {

constexpr uint32_t kSectorBytes = 512;

// The rule of the geometry check that refused a boot sector (kNone: it passed).
enum class GeometryRule {
  kNone,
  kSectorSize,          // bytes per sector other than 512
  kClusterSize,         // sectors per cluster not a power of two up to 128
  kMissingRegion,       // no reserved sector, no FAT or a FAT of no sectors
  kNoSectors,           // a total sector count of 0
  kLayoutKind,          // a FAT32 layout with a fixed root, or another layout without one
  kRegionsPastEnd,      // the FATs and the fixed root do not fit the volume or its source
  kNoDataClusters,      // no data cluster behind the FATs and the root
  kKindMismatch,        // the cluster count gives another FAT type than the layout declares
  kTooManyClusters,     // more clusters than FAT32 can number
  kNoHeldClusters,      // the source holds no data cluster
  kFatTooSmall,         // the FAT has fewer entries than the volume has clusters
  kRootClusterOutside,  // the FAT32 root cluster lies outside the held data clusters
};

// The rule's name as tests and logs show it.
const char* GeometryRuleName(GeometryRule rule);

struct FatGeometry {
  uint32_t bytesPerSector = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t reservedSectors = 0;
  uint32_t numberOfFats = 0;
  uint32_t rootEntries = 0;
  uint32_t totalSectors = 0;
  uint32_t fatSectors = 0;
  uint32_t firstDataSector = 0;
  uint32_t dataClusterCount = 0;  // valid data clusters are 2 .. count + 1
  // Data clusters that lie wholly inside the sector source: all of them, unless the source
  // holds fewer sectors than the boot sector claims. Only these are allocated and counted
  // as free; the rest stay valid links whose sectors cannot be read or written.
  uint32_t heldClusterCount = 0;
  uint32_t rootDirFirstSector = 0;  // FAT12/16 fixed root region
  uint32_t rootDirSectors = 0;
  uint32_t rootCluster = 0;   // FAT32 only
  uint32_t fsInfoSector = 0;  // FAT32 only; 0 = none
  int fatType = 0;            // 12, 16 or 32
};

}  // namespace VespRawDetail
