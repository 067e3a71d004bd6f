// The boot sector (both layouts) and the FSInfo sector of a FAT volume as stored: the one
// declaration the FAT layer reads, the container opener takes the volume's size from and
// the layout writer of new volumes fills. Multi-byte fields are little-endian byte arrays,
// read and written through platform/byte_order.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VespRawDetail {

#pragma pack(push, 1)
// Bytes 0-35, the same in both layouts.
struct BootParameterBlock {
  uint8_t jump[3];
  char oemName[8];
  uint8_t bytesPerSector[2];
  uint8_t sectorsPerCluster;
  uint8_t reservedSectors[2];
  uint8_t fatCount;
  uint8_t rootEntries[2];
  uint8_t totalSectors16[2];
  uint8_t media;
  uint8_t fatSectors16[2];
  uint8_t sectorsPerTrack[2];
  uint8_t heads[2];
  uint8_t hiddenSectors[4];
  uint8_t totalSectors32[4];
};

// The extended fields: right after the parameter block on FAT12/16, after the FAT32
// fields on FAT32.
struct BootExtension {
  uint8_t driveNumber;
  uint8_t reserved1;
  uint8_t extendedSignature;
  uint8_t serialNumber[4];
  char volumeLabel[11];
  char fileSystemType[8];
};

struct Fat32BootSector {
  BootParameterBlock common;
  uint8_t fatSectors32[4];
  uint8_t flags[2];
  uint8_t version[2];
  uint8_t rootCluster[4];
  uint8_t fsInfoSector[2];
  uint8_t backupBootSector[2];
  uint8_t reserved[12];
  BootExtension extension;
  char textLine[49];
  uint8_t bootCode[371];
  uint8_t signature[2];
};

// FAT12 and FAT16.
struct Fat1216BootSector {
  BootParameterBlock common;
  BootExtension extension;
  char textLine[49];
  uint8_t bootCode[399];
  uint8_t signature[2];
};

struct FsInfoSector {
  uint8_t leadSignature[4];
  uint8_t reserved1[480];
  uint8_t structureSignature[4];
  uint8_t freeClusters[4];
  uint8_t nextFreeCluster[4];
  uint8_t reserved2[12];
  uint8_t trailSignature[4];
};
#pragma pack(pop)

static_assert(sizeof(BootParameterBlock) == 36);
static_assert(offsetof(BootParameterBlock, bytesPerSector) == 11);
static_assert(offsetof(BootParameterBlock, totalSectors16) == 19);
static_assert(offsetof(BootParameterBlock, totalSectors32) == 32);
static_assert(sizeof(BootExtension) == 26);
static_assert(sizeof(Fat32BootSector) == 512);
static_assert(offsetof(Fat32BootSector, fatSectors32) == 36);
static_assert(offsetof(Fat32BootSector, rootCluster) == 44);
static_assert(offsetof(Fat32BootSector, fsInfoSector) == 48);
static_assert(offsetof(Fat32BootSector, extension) == 64);
static_assert(offsetof(Fat32BootSector, textLine) == 90);
static_assert(sizeof(Fat1216BootSector) == 512);
static_assert(offsetof(Fat1216BootSector, extension) == 36);
static_assert(offsetof(Fat1216BootSector, textLine) == 62);
static_assert(offsetof(Fat1216BootSector, signature) == 510);
static_assert(sizeof(FsInfoSector) == 512);
static_assert(offsetof(FsInfoSector, structureSignature) == 484);
static_assert(offsetof(FsInfoSector, freeClusters) == 488);
static_assert(offsetof(FsInfoSector, nextFreeCluster) == 492);
static_assert(offsetof(FsInfoSector, trailSignature) == 508);

// Field offsets for reading a sector in place; the parameter block starts both layouts.
namespace boot_field {
constexpr size_t kBytesPerSector = offsetof(BootParameterBlock, bytesPerSector);
constexpr size_t kSectorsPerCluster = offsetof(BootParameterBlock, sectorsPerCluster);
constexpr size_t kReservedSectors = offsetof(BootParameterBlock, reservedSectors);
constexpr size_t kNumberOfFats = offsetof(BootParameterBlock, fatCount);
constexpr size_t kRootEntries = offsetof(BootParameterBlock, rootEntries);
constexpr size_t kTotalSectors16 = offsetof(BootParameterBlock, totalSectors16);
constexpr size_t kFatSectors16 = offsetof(BootParameterBlock, fatSectors16);
constexpr size_t kTotalSectors32 = offsetof(BootParameterBlock, totalSectors32);
constexpr size_t kFatSectors32 = offsetof(Fat32BootSector, fatSectors32);  // FAT32 only
constexpr size_t kRootCluster = offsetof(Fat32BootSector, rootCluster);    // FAT32 only
constexpr size_t kFsInfoSector = offsetof(Fat32BootSector, fsInfoSector);  // FAT32 only
}  // namespace boot_field

namespace fsinfo_field {
constexpr size_t kLeadSignature = offsetof(FsInfoSector, leadSignature);
constexpr size_t kStructureSignature = offsetof(FsInfoSector, structureSignature);
constexpr size_t kFreeClusters = offsetof(FsInfoSector, freeClusters);
constexpr size_t kNextFreeCluster = offsetof(FsInfoSector, nextFreeCluster);
constexpr size_t kTrailSignature = offsetof(FsInfoSector, trailSignature);
}  // namespace fsinfo_field

constexpr uint32_t kFsInfoLeadSignature = 0x41615252u;
constexpr uint32_t kFsInfoStructureSignature = 0x61417272u;
constexpr uint32_t kFsInfoTrailSignature = 0xAA550000u;

}  // namespace VespRawDetail
