// TWLCalcType: which FAT type a new volume of a given size and cluster size gets, by the
// same trial the container creator's layout writer makes (two FATs, 32 reserved sectors
// for FAT32, 36 sectors of reserved area and root folder for FAT16).
#include "raw_engine/include/TWLRawEngine.h"

#include <cstdint>

namespace {

// Clusters left when `overhead` sectors and two FATs of `entryBytes` per cluster are
// taken from `sectors`; 0 when they do not fit.
uint64_t TrialClusters(uint64_t sectors, uint64_t overhead, uint64_t sectorsPerCluster,
                       uint64_t bytesPerSector, uint64_t entryBytes) {
  if (sectors <= overhead) return 0;
  const uint64_t clusters = (sectors - overhead) / sectorsPerCluster;
  const uint64_t fatSectors = (clusters * entryBytes + bytesPerSector - 1) / bytesPerSector;
  if (sectors < overhead + 2 * fatSectors) return 0;
  return (sectors - 2 * fatSectors - overhead) / sectorsPerCluster;
}

}  // namespace

extern "C" int32_t TWLCalcType(uint32_t sizeLo, uint32_t sizeHi, uint32_t bytesPerSector,
                               uint32_t bytesPerCluster) {
  if (bytesPerSector == 0 || bytesPerCluster == 0 || bytesPerCluster % bytesPerSector != 0)
    return 0;
  const uint64_t sectorsPerCluster = bytesPerCluster / bytesPerSector;
  const uint64_t sectors = ((uint64_t{sizeHi} << 32) | sizeLo) / bytesPerSector;
  // Below the smallest area a volume needs the trial has no answer.
  if (sectors < 36) return 0;
  if (TrialClusters(sectors, 32, sectorsPerCluster, bytesPerSector, 4) >= 65525) return 32;
  if (TrialClusters(sectors, 36, sectorsPerCluster, bytesPerSector, 2) >= 4085) return 16;
  return 12;
}
