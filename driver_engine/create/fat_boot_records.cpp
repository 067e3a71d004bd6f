/*
 * Builds the fixed sectors of a new FAT volume into 512-byte buffers the caller supplies: the boot
 * sector in FAT32 or FAT12/16 form, the FAT32 FSInfo sector, the first sector of a FAT, and a zero
 * sector carrying only the boot signature. FillCommonFields writes the fields both boot sector
 * forms share, so each branch sets only what its own form adds.
 */
#include "driver_engine/create/fat_boot_records.h"

#include <cstring>

#include "platform/byte_order.h"

namespace vesp::creation {
namespace {

using platform::StoreLe16;
using platform::StoreLe32;

// Nobody starts a system from a container; the jump lands on this line.
constexpr char kTextLine[] = "Vesp drive volume - not a system disk.";
// The size includes the terminating NUL. The line is copied without the NUL and padded with
// spaces.
static_assert(sizeof(kTextLine) <= 49);

template <typename Boot>
void FillCommonFields(const BootParameters& p, Boot& b) {
  BootParameterBlock& c = b.common;
  std::memcpy(c.oemName, p.oemName, sizeof c.oemName);
  StoreLe16(c.bytesPerSector, 512);
  c.sectorsPerCluster = static_cast<uint8_t>(p.sectorsPerCluster);
  c.fatCount = 2;
  // BuildFirstFatSector writes this same media byte as the first byte of every FAT.
  c.media = 0xF8;
  StoreLe16(c.sectorsPerTrack, 32);
  StoreLe16(c.heads, 2);
  StoreLe32(c.hiddenSectors, 1);
  BootExtension& e = b.extension;
  e.driveNumber = 0x80;
  e.extendedSignature = 0x29;
  StoreLe32(e.serialNumber, p.serialNumber);
  std::memcpy(e.volumeLabel, p.volumeLabel, sizeof e.volumeLabel);
  std::memset(b.textLine, ' ', sizeof b.textLine);
  std::memcpy(b.textLine, kTextLine, sizeof kTextLine - 1);
  b.signature[0] = 0x55;
  b.signature[1] = 0xAA;
}

}  // namespace

void BuildBootSector(const BootParameters& p, uint8_t* out) {
  std::memset(out, 0, 512);
  if (p.layoutType == FAT_LAYOUT_32) {
    Fat32BootSector b{};
    // 0xEB 0x58 jumps to byte 0x5A, past the longer FAT32 parameter block. The FAT12/16 form uses
    // 0x3C, landing at 0x3E.
    b.common.jump[0] = 0xEB;
    b.common.jump[1] = 0x58;
    b.common.jump[2] = 0x90;
    FillCommonFields(p, b);
    StoreLe16(b.common.reservedSectors, kFat32ReservedSectors);
    StoreLe32(b.common.totalSectors32, static_cast<uint32_t>(p.totalSectors));
    StoreLe32(b.fatSectors32, static_cast<uint32_t>(p.fatSectors));
    // The root directory starts at cluster 2. The first FAT marks that cluster as end of chain,
    // and FSInfo counts it as used.
    StoreLe32(b.rootCluster, 2);
    StoreLe16(b.fsInfoSector, 1);
    StoreLe16(b.backupBootSector, 6);
    std::memcpy(b.extension.fileSystemType, "FAT32   ", 8);
    std::memcpy(out, &b, sizeof b);
    return;
  }
  Fat1216BootSector b{};
  b.common.jump[0] = 0xEB;
  b.common.jump[1] = 0x3C;
  b.common.jump[2] = 0x90;
  FillCommonFields(p, b);
  BootParameterBlock& c = b.common;
  StoreLe16(c.reservedSectors, kFat1216ReservedSectors);
  StoreLe16(c.rootEntries, 512);
  // Totals up to 65535 go in the 16-bit field. A larger total, such as 70000, goes in the 32-bit
  // field, and the 16-bit field stays zero.
  if (p.totalSectors < 65536) {
    StoreLe16(c.totalSectors16, static_cast<uint16_t>(p.totalSectors));
  } else {
    StoreLe32(c.totalSectors32, static_cast<uint32_t>(p.totalSectors));
  }
  // Only the low 16 bits are stored.
  StoreLe16(c.fatSectors16, static_cast<uint16_t>(p.fatSectors & 0xFFFF));
  std::memcpy(b.extension.fileSystemType, p.layoutType == FAT_LAYOUT_12 ? "FAT12   " : "FAT16   ",
              8);
  std::memcpy(out, &b, sizeof b);
}

void BuildFsInfoSector(const BootParameters& p, uint8_t* out) {
  FsInfoSector s{};
  StoreLe32(s.leadSignature, VespRawDetail::kFsInfoLeadSignature);
  StoreLe32(s.structureSignature, VespRawDetail::kFsInfoStructureSignature);
  // Cluster 2 holds the root directory, so one cluster fewer than the count is free, and the next
  // search starts at cluster 3.
  StoreLe32(s.freeClusters, static_cast<uint32_t>(p.clusterCount - 1));
  StoreLe32(s.nextFreeCluster, 3);
  StoreLe32(s.trailSignature, VespRawDetail::kFsInfoTrailSignature);
  std::memcpy(out, &s, sizeof s);
}

void BuildFirstFatSector(const BootParameters& p, uint8_t* out) {
  std::memset(out, 0, 512);
  // Entries 0 and 1 hold the media byte and an end marker, and entry 2 ends the root directory's
  // chain.
  static constexpr uint8_t kFat32[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF,
                                       0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
  static constexpr uint8_t kFat16[] = {0xF8, 0xFF, 0xFF, 0xFF};
  static constexpr uint8_t kFat12[] = {0xF8, 0xFF, 0xFF};
  switch (p.layoutType) {
    case FAT_LAYOUT_32:
      std::memcpy(out, kFat32, sizeof kFat32);
      break;
    case FAT_LAYOUT_16:
      std::memcpy(out, kFat16, sizeof kFat16);
      break;
    // FAT12, and any other layout type, gets the 3-byte form: two 12-bit entries.
    default:
      std::memcpy(out, kFat12, sizeof kFat12);
      break;
  }
}

void BuildSignedZeroSector(uint8_t* out) {
  std::memset(out, 0, 512);
  out[510] = 0x55;
  out[511] = 0xAA;
}

}  // namespace vesp::creation
