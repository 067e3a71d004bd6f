// Writes a new volume: the header in the clear, the encrypted FAT structures (and in a
// full creation the whole data area), then 20 tail sectors in the clear.
#pragma once

#include <cstdint>

#include "crypto_core/format/header_records.h"
#include "driver_engine/create/boot_parameters.h"
#include "driver_engine/create/creation_target.h"
#include "driver_engine/create/progress.h"
#include "driver_engine/create/sector_batch.h"

namespace vesp::creation {

// The container's header and tail, as the format lays them down.
inline constexpr uint32_t kHeaderBytes = crypto::kContainerHeaderSize;
inline constexpr uint32_t kTailBytes = crypto::kContainerTailSectors * crypto::kSectorSize;
inline constexpr int32_t kStatusStaleEntropy = crypto::kStatusRandomPoolNotReady;

// What the writer needs from the volume's key beyond encrypting sectors.
class LayoutKey : public SectorEncryptor {
 public:
  // Whether the random pool was fed recently enough to make keys.
  virtual bool EntropyIsFresh() = 0;
  // Rekeys the data cipher with keys nobody keeps, before the data area is filled.
  // 0, or the status that ends the creation.
  virtual int32_t UseThrowawayKey() = 0;
};

struct LayoutPlan {
  const BootParameters* params = nullptr;
  const uint8_t* headerImage = nullptr;  // kHeaderBytes, written unencrypted
  uint64_t containerOffset = 0;
  uint64_t hiddenStart = 0;   // 0 unless a hidden volume is written
  bool fillDataArea = false;  // a full creation: neither quick nor hidden
  uint64_t progressTotal = 1;
  int32_t progressStep = 1;
};

// 0, 1 (seek or write failed), 2 (no memory), 100 (cancelled) or 7600.
int32_t WriteVolumeLayout(const LayoutPlan& plan, LayoutKey& key, CreationTarget& target,
                          const ProgressSink& progress);

}  // namespace vesp::creation
