#include "driver_engine/create/fat_layout_writer.h"

#include <memory>
#include <new>

#include "driver_engine/create/fat_boot_records.h"

namespace vesp::creation {
namespace {

int32_t WriteFat32ReservedArea(const BootParameters& p, SectorBatch& batch) {
  uint8_t boot[512];
  uint8_t fsInfo[512];
  uint8_t signedZero[512];
  BuildBootSector(p, boot);
  BuildFsInfoSector(p, fsInfo);
  BuildSignedZeroSector(signedZero);
  // Sectors 0-5 and their copy in 6-11: boot sector, FSInfo, four signed zero sectors.
  for (uint64_t passEnd : {uint64_t{6}, uint64_t{12}}) {
    if (int32_t s = batch.WriteSector(boot); s != TWL_STATUS_OK) return s;
    if (int32_t s = batch.WriteSector(fsInfo); s != TWL_STATUS_OK) return s;
    while (batch.NextSectorNumber() <= passEnd) {
      if (int32_t s = batch.WriteSector(signedZero); s != TWL_STATUS_OK) return s;
    }
  }
  return batch.WriteZeroSectors(kFat32ReservedSectors + 1 - batch.NextSectorNumber());
}

int32_t WriteStructures(const BootParameters& p, SectorBatch& batch) {
  if (p.layoutType == FAT_LAYOUT_NONE) return TWL_STATUS_OK;
  if (p.layoutType == FAT_LAYOUT_32) {
    if (int32_t s = WriteFat32ReservedArea(p, batch); s != TWL_STATUS_OK) return s;
  } else {
    uint8_t boot[512];
    BuildBootSector(p, boot);
    if (int32_t s = batch.WriteSector(boot); s != TWL_STATUS_OK) return s;
  }
  uint8_t firstFat[512];
  BuildFirstFatSector(p, firstFat);
  for (int copy = 0; copy < 2; ++copy) {
    if (int32_t s = batch.WriteSector(firstFat); s != TWL_STATUS_OK) return s;
    if (int32_t s = batch.WriteZeroSectors(p.fatSectors - 1); s != TWL_STATUS_OK) return s;
  }
  return batch.WriteZeroSectors(p.rootBytes / 512);
}

}  // namespace

int32_t WriteVolumeLayout(const LayoutPlan& plan, LayoutKey& key, CreationTarget& target,
                          const ProgressSink& progress) {
  if (!key.EntropyIsFresh()) return kStatusStaleEntropy;
  const BootParameters& p = *plan.params;
  if (!target.Seek(plan.containerOffset)) return TWL_STATUS_REQUEST_FAILED;
  if (!target.Write(plan.headerImage, kHeaderBytes)) return TWL_STATUS_REQUEST_FAILED;
  if (plan.hiddenStart != 0 && !target.Seek(plan.containerOffset + plan.hiddenStart)) {
    return TWL_STATUS_REQUEST_FAILED;
  }

  std::unique_ptr<SectorBatch> batch;
  try {
    batch =
        std::make_unique<SectorBatch>(key, target, progress, plan.progressTotal, plan.progressStep);
  } catch (const std::bad_alloc&) {
    return TWL_STATUS_NO_MEMORY;
  }

  if (int32_t s = WriteStructures(p, *batch); s != TWL_STATUS_OK) return s;
  if (plan.fillDataArea) {
    // The free space becomes zeros under a key that is thrown away at once, so that it
    // looks like any encrypted data.
    batch->SealPending();  // the structures keep the volume's key
    if (int32_t s = key.UseThrowawayKey(); s != TWL_STATUS_OK) return s;
    const uint64_t written = batch->NextSectorNumber() - 1;
    if (int32_t s = batch->WriteZeroSectors(p.totalSectors - written); s != TWL_STATUS_OK) {
      return s;
    }
  } else {
    // Everything is written by now, so an answer asking to stop changes nothing.
    (void)progress.Report(100, kProgressKindPercent);
  }
  if (batch->Flush() != TWL_STATUS_OK) return TWL_STATUS_REQUEST_FAILED;

  // In a quick creation these land inside the volume, behind the structures.
  static const uint8_t kZeroTail[kTailBytes] = {};
  if (!target.Write(kZeroTail, kTailBytes)) return TWL_STATUS_REQUEST_FAILED;
  return TWL_STATUS_OK;
}

}  // namespace vesp::creation
