// Encrypts volume sectors, gathers them into 64 KB writes and reports progress.
#pragma once

#include <cstdint>
#include <vector>

#include "driver_engine/create/creation_target.h"
#include "driver_engine/create/progress.h"
#include "driver_engine/include/TWLEngineStatus.h"

namespace vesp::creation {

// Encrypts runs of consecutive volume sectors in place.
class SectorEncryptor {
 public:
  virtual ~SectorEncryptor() = default;
  virtual void EncryptSectors(uint8_t* data, uint64_t firstSectorNumber, uint64_t count) = 0;
};

class SectorBatch {
 public:
  static constexpr uint32_t kBatchSectors = 128;

  SectorBatch(SectorEncryptor& encryptor, CreationTarget& target, const ProgressSink& progress,
              uint64_t progressTotal, int32_t progressStep);

  // One volume sector: 0, 1 (write failed) or 100 (the callback asked to stop).
  int32_t WriteSector(const uint8_t* sector);
  // count zero sectors, with the same progress points as count WriteSector calls.
  int32_t WriteZeroSectors(uint64_t count);
  // Writes what the batch still holds: 0 or 1.
  int32_t Flush();
  // Encrypts the sectors gathered so far under the key as it is now, before it changes.
  void SealPending();

  uint64_t NextSectorNumber() const { return nextSectorNumber_; }

 private:
  int32_t AfterSectorsAdded(uint64_t added);

  SectorEncryptor& encryptor_;
  CreationTarget& target_;
  const ProgressSink& progress_;
  uint64_t progressTotal_;
  uint64_t progressStep_;
  std::vector<uint8_t> buffer_;
  uint32_t fillSectors_ = 0;
  uint32_t sealedSectors_ = 0;     // the first ones of the batch, already encrypted
  uint64_t nextSectorNumber_ = 1;  // volume sector i is encrypted as number i + 1
  uint64_t sectorsPassed_ = 0;
};

}  // namespace vesp::creation
