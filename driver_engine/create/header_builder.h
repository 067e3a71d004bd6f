// The 5632-byte header of a new container, and slot 2 of an existing one for a hidden
// volume.
#pragma once

#include <cstdint>
#include <memory>

#include "driver_engine/create/creation_key.h"
#include "driver_engine/include/TWLEngineStatus.h"

namespace vesp::creation {

// Signature for version 6 and the cipher, slot 1 for the password with data start 0,
// random bytes in every other slot and in the reserved bytes, a zero property area.
// 0 with key set, or the status that ends the creation (2, 7600).
int32_t BuildNewHeader(uint8_t* header, int32_t cipher, const char* password,
                       std::unique_ptr<CreationKey>& key);

struct HiddenSlotResult {
  int32_t status = 0;
  int32_t version = 0;
  int32_t cipher = TWL_CIPHER_AES256;
};

// Checks the existing header (version, cipher, the password of slot 1) and makes slot 2
// open a hidden volume at dataStartSector with the hidden password; header is changed in
// place. Statuses 2002, 4, 3, 2, 7600 and the slot operations' own.
HiddenSlotResult AddHiddenSlot(uint8_t* header, const char* password, const char* hiddenPassword,
                               uint64_t dataStartSector, std::unique_ptr<CreationKey>& key);

}  // namespace vesp::creation
