// What opening a container yields: where its volume lies, the unlocked key (none for a
// plain volume) and the volume's sector size and count from its boot sector.
#pragma once

#include <cstdint>

#include "crypto_core/cipher/key_context.h"
#include "raw_engine/container/container_layout.h"

namespace VespRawDetail {

// The sector size every source serves; the sector modes work on these units.
constexpr uint16_t kServedSectorBytes = 512;

struct OpenedContainer {
  ContainerLayout layout;
  vesp::crypto::KeyContextOwner key;  // empty without a password
  uint16_t openedSlot = 0;
  uint16_t sectorSize = 0;
  uint32_t sectorCount = 0;  // what the boot sector says, bounded by what the file holds
  bool shortVolume = false;  // the boot sector claims more sectors than the file holds
};

}  // namespace VespRawDetail
