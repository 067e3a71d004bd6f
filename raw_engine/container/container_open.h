// Opening a located container, the same for every source: read its header, try the key
// slots with the password, and take the volume's sector size and count from its boot
// sector. The sources differ only in how they read bytes; the sector crypto of every
// later read and write is in sector_crypto.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto_core/format/container_locator.h"
#include "crypto_core/format/header_records.h"
#include "raw_engine/container/opened_container.h"
#include "raw_engine/include/TWLRawStatus.h"

namespace VespRawDetail {

// Open errors written through the open functions' error pointer.
enum OpenError : int32_t {
  kOpenOk = TWL_OPEN_OK,
  kOpenNoMemory = TWL_OPEN_NO_MEMORY,
  kOpenWrongPassword = TWL_OPEN_WRONG_PASSWORD,
  kOpenUnsupported = TWL_OPEN_UNSUPPORTED,
  kOpenUnreadable = TWL_OPEN_UNREADABLE,
  kOpenNoHeader = TWL_OPEN_NO_HEADER,
  kOpenHttpSetup = TWL_OPEN_HTTP_SETUP,
  kOpenHttpAnswer = TWL_OPEN_HTTP_ANSWER,
  kOpenHttpRequest = TWL_OPEN_HTTP_REQUEST,
  kOpenBadSignature = TWL_OPEN_BAD_SIGNATURE,
  kOpenReadOnlySlot = TWL_OPEN_READ_ONLY_KEY,
  kOpenInUse = TWL_OPEN_IN_USE,
  kOpenNoSourceMemory = TWL_OPEN_NO_SOURCE_MEMORY,
  kOpenHttpRead = TWL_OPEN_HTTP_READ,
  kOpenSlotMismatch = TWL_OPEN_SLOT_MISMATCH,
};

// The key-slot opener's answers pass through unchanged as open errors.
static_assert(vesp::crypto::kSlotOk == kOpenOk && vesp::crypto::kSlotNoMemory == kOpenNoMemory &&
              vesp::crypto::kSlotWrongPassword == kOpenWrongPassword &&
              vesp::crypto::kSlotUnsupported == kOpenUnsupported &&
              vesp::crypto::kSlotByteMismatch == kOpenSlotMismatch);

class ContainerBytes {
 public:
  virtual ~ContainerBytes() = default;
  // Exactly `count` bytes at `offset`, or false.
  virtual bool ReadExact(uint64_t offset, size_t count, uint8_t* buffer) = 0;
  // Total length of the file in bytes; false when it cannot be had.
  virtual bool Length(uint64_t* length) = 0;
};

// The whole served sectors a container holds from its volume's first byte (volumeStart, a
// file position) in a file of fileLength bytes. Every container ends in its tail of
// kGlueTrailerLength bytes (for a glued one the trailer's place, the same last bytes of the
// file), and the tail is never volume space, whatever a boot sector claims: this is the one
// bound of every reader and writer of a container's sectors.
uint64_t SectorsBeforeTail(uint64_t fileLength, uint64_t volumeStart);

// `password` holds `passwordLength` bytes (no zero among them). An empty password opens no
// slot: the bytes from the container start on are then served as a plain volume.
// A writable open refuses a password that opens only slot 3 or 4 (40).
// The served sector count never reaches past what the file holds of the volume (see
// SectorsBeforeTail): a boot sector that claims more leaves `out.shortVolume` set and the
// count cut to the sectors really there.
int32_t OpenLocatedContainer(ContainerBytes& bytes, const vesp::crypto::ContainerLocation& where,
                             const uint8_t* password, size_t passwordLength, bool writable,
                             OpenedContainer& out);

}  // namespace VespRawDetail
