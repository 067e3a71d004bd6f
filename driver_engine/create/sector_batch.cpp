#include "driver_engine/create/sector_batch.h"

#include <algorithm>
#include <cstring>

#include "driver_engine/create/boot_parameters.h"

namespace vesp::creation {

SectorBatch::SectorBatch(SectorEncryptor& encryptor, CreationTarget& target,
                         const ProgressSink& progress, uint64_t progressTotal, int32_t progressStep)
    : encryptor_(encryptor),
      target_(target),
      progress_(progress),
      progressTotal_(progressTotal),
      progressStep_(progressStep > 0 ? static_cast<uint64_t>(progressStep) : 1),
      buffer_(size_t{kBatchSectors} * kSectorBytes) {}

int32_t SectorBatch::WriteSector(const uint8_t* sector) {
  std::memcpy(buffer_.data() + size_t{fillSectors_} * kSectorBytes, sector, kSectorBytes);
  return AfterSectorsAdded(1);
}

int32_t SectorBatch::WriteZeroSectors(uint64_t count) {
  while (count > 0) {
    // Stop at the batch's end and at the next progress point, so that the callback
    // sees exactly what sector-by-sector writing would show it.
    const uint64_t toProgressPoint = progressStep_ - sectorsPassed_ % progressStep_;
    const uint64_t room = kBatchSectors - fillSectors_;
    const uint64_t run = std::min({count, toProgressPoint, room});
    std::memset(buffer_.data() + size_t{fillSectors_} * kSectorBytes, 0,
                static_cast<size_t>(run) * kSectorBytes);
    const int32_t status = AfterSectorsAdded(run);
    if (status != TWL_STATUS_OK) return status;
    count -= run;
  }
  return TWL_STATUS_OK;
}

// The sectors added are consecutive and at most reach a batch end or a progress point.
int32_t SectorBatch::AfterSectorsAdded(uint64_t added) {
  fillSectors_ += static_cast<uint32_t>(added);
  nextSectorNumber_ += added;
  if (fillSectors_ == kBatchSectors && Flush() != TWL_STATUS_OK) return TWL_STATUS_REQUEST_FAILED;
  sectorsPassed_ += added;
  if (progress_.callback != nullptr && sectorsPassed_ % progressStep_ == 0) {
    if (progress_.CancelledAt(sectorsPassed_, progressTotal_)) return TWL_STATUS_CANCELLED;
  }
  return TWL_STATUS_OK;
}

// Sectors are encrypted a batch at a time, which gives the same bytes as one by one: the
// mode numbers each sector on its own.
void SectorBatch::SealPending() {
  const uint32_t pending = fillSectors_ - sealedSectors_;
  if (pending == 0) return;
  encryptor_.EncryptSectors(buffer_.data() + size_t{sealedSectors_} * kSectorBytes,
                            nextSectorNumber_ - pending, pending);
  sealedSectors_ = fillSectors_;
}

int32_t SectorBatch::Flush() {
  if (fillSectors_ == 0) return TWL_STATUS_OK;
  SealPending();
  const bool written = target_.Write(buffer_.data(), size_t{fillSectors_} * kSectorBytes);
  fillSectors_ = 0;
  sealedSectors_ = 0;
  return written ? TWL_STATUS_OK : TWL_STATUS_REQUEST_FAILED;
}

}  // namespace vesp::creation
