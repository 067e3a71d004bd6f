// The boot sectors, the FSInfo sector and the first FAT sector of a new volume.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver_engine/create/boot_parameters.h"

namespace vesp::creation {

#pragma pack(push, 1)
struct Fat32BootSector {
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
    uint8_t fatSectors32[4];
    uint8_t flags[2];
    uint8_t version[2];
    uint8_t rootCluster[4];
    uint8_t fsInfoSector[2];
    uint8_t backupBootSector[2];
    uint8_t reserved[12];
    uint8_t driveNumber;
    uint8_t reserved1;
    uint8_t extendedSignature;
    uint8_t serialNumber[4];
    char volumeLabel[11];
    char fileSystemType[8];
    char textLine[49];
    uint8_t bootCode[371];
    uint8_t signature[2];
};

struct Fat1216BootSector {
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
    uint8_t driveNumber;
    uint8_t reserved1;
    uint8_t extendedSignature;
    uint8_t serialNumber[4];
    char volumeLabel[11];
    char fileSystemType[8];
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

static_assert(sizeof(Fat32BootSector) == 512);
static_assert(offsetof(Fat32BootSector, rootCluster) == 44);
static_assert(offsetof(Fat32BootSector, serialNumber) == 67);
static_assert(offsetof(Fat32BootSector, textLine) == 90);
static_assert(sizeof(Fat1216BootSector) == 512);
static_assert(offsetof(Fat1216BootSector, serialNumber) == 39);
static_assert(offsetof(Fat1216BootSector, textLine) == 62);
static_assert(sizeof(FsInfoSector) == 512);
static_assert(offsetof(FsInfoSector, freeClusters) == 488);

// Each fills all 512 bytes of out.
void BuildBootSector(const BootParameters& params, uint8_t* out);
void BuildFsInfoSector(const BootParameters& params, uint8_t* out);
void BuildFirstFatSector(const BootParameters& params, uint8_t* out);
// A zero sector that carries only the boot signature 55 AA (FAT32 reserved sectors).
void BuildSignedZeroSector(uint8_t* out);

}  // namespace vesp::creation
