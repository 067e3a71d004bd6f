// Opening and making the password key slots of a container header, and checking the
// password of a version-2 container. Each successful call hands the caller one keyed
// KeyContext, which the caller releases with FreeKeyContext.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto_core/cipher/key_context.h"
#include "crypto_core/format/header_records.h"
#include "platform/password_bytes.h"

namespace vesp::crypto {

// Every password here is bytes with a length; of a longer one the first
// platform::kMaxPasswordBytes bytes are used, as containers have always been made. Each
// function also takes a zero-terminated password: its bytes up to the first zero.

// Tries `password` on slot kFirstSlot..kSlotCount of the 5632-byte `header`. `cipherCode` is
// the code the caller took from the signature. The results (header_records.h):
// - kSlotOk: opened; `context` keyed and `dataStart` = {low, high} sectors.
// - kSlotNoMemory: also when the sector tables cannot be built; `context` is none.
// - kSlotWrongPassword: `context` is not written.
// - kSlotUnsupported: the password matched but the version or cipher is not served (version 2,
//   a code other than 11, 12 and 99, or version 4 with code 12, which has no sector mode);
//   `context` is allocated and the caller's.
// - kSlotByteMismatch: the key block names another slot; `context` is keyed and the caller's.
int OpenKeySlot(const uint8_t* header, int slot, const uint8_t* password, size_t passwordLength,
                int32_t cipherCode, int32_t* version, KeyContext** context, uint32_t dataStart[2]);

// Finds the slot `password` opens: tries slots kFirstSlot..kSlotCount in turn. A wrong
// password and a check value that matched by chance but whose key block names another
// slot (kSlotByteMismatch) both move on to the next slot. kSlotOk: `slot` is the one that
// opened, `context` keyed and the caller's, `version` and `dataStart` as OpenKeySlot.
// kSlotWrongPassword when no slot opens; any other result stops the search. On every
// result but kSlotOk `context` is none.
int FindOpeningKeySlot(const uint8_t* header, const uint8_t* password, size_t passwordLength,
                       int32_t cipherCode, int* slot, int32_t* version, KeyContext** context,
                       uint32_t dataStart[2]);

// Checks the password of a version-2 container. `record` holds `recordLength` bytes from
// the "TWL2" magic on; the key record it names must lie inside them, else kSlotUnsupported.
// Results: kSlotOk, kSlotNoMemory, kSlotWrongPassword, kSlotUnsupported (also out of bounds);
// on all but kSlotOk `context` is none.
int OpenV2Header(const uint8_t* record, size_t recordLength, const uint8_t* password,
                 size_t passwordLength, int32_t* version, KeyContext** context);

// Makes a new slot with fresh key material: `keyBlock` gets the 512 encrypted bytes,
// `salt` the 20 salt bytes, `check` dk[255] * 256 + dk[254]. The context's version is
// left for the caller to set. Results: kSlotOk; kSlotNoMemory; kSlotUnsupported for a
// cipher code other than 11, 12 and 99 or a slot outside kFirstSlot..kSlotCount (nothing
// would encrypt the key block); kStatusRandomPoolNotReady when no fresh random bytes can be
// had (nothing is made).
int CreateKeySlot(int32_t cipherCode, const uint8_t* password, size_t passwordLength, int slot,
                  uint32_t dataStartLow, uint32_t dataStartHigh, uint8_t keyBlock[512],
                  uint8_t salt[20], uint16_t* check, KeyContext** context);

// Makes slot 2 of `header` (5632 bytes, changed in place) for a hidden volume starting
// at the given sector, with its own key material. Results as CreateKeySlot.
int CreateHiddenKeySlot(uint8_t* header, int32_t version, const uint8_t* password,
                        size_t passwordLength, int32_t cipherCode, uint32_t dataStartLow,
                        uint32_t dataStartHigh, KeyContext** context);

inline const uint8_t* PasswordBytesOf(const char* password) {
  return reinterpret_cast<const uint8_t*>(password);
}

inline int OpenKeySlot(const uint8_t* header, int slot, const char* password, int32_t cipherCode,
                       int32_t* version, KeyContext** context, uint32_t dataStart[2]) {
  return OpenKeySlot(header, slot, PasswordBytesOf(password), platform::MeasurePassword(password),
                     cipherCode, version, context, dataStart);
}

inline int FindOpeningKeySlot(const uint8_t* header, const char* password, int32_t cipherCode,
                              int* slot, int32_t* version, KeyContext** context,
                              uint32_t dataStart[2]) {
  return FindOpeningKeySlot(header, PasswordBytesOf(password), platform::MeasurePassword(password),
                            cipherCode, slot, version, context, dataStart);
}

inline int OpenV2Header(const uint8_t* record, size_t recordLength, const char* password,
                        int32_t* version, KeyContext** context) {
  return OpenV2Header(record, recordLength, PasswordBytesOf(password),
                      platform::MeasurePassword(password), version, context);
}

inline int CreateKeySlot(int32_t cipherCode, const char* password, int slot, uint32_t dataStartLow,
                         uint32_t dataStartHigh, uint8_t keyBlock[512], uint8_t salt[20],
                         uint16_t* check, KeyContext** context) {
  return CreateKeySlot(cipherCode, PasswordBytesOf(password), platform::MeasurePassword(password),
                       slot, dataStartLow, dataStartHigh, keyBlock, salt, check, context);
}

inline int CreateHiddenKeySlot(uint8_t* header, int32_t version, const char* password,
                               int32_t cipherCode, uint32_t dataStartLow, uint32_t dataStartHigh,
                               KeyContext** context) {
  return CreateHiddenKeySlot(header, version, PasswordBytesOf(password),
                             platform::MeasurePassword(password), cipherCode, dataStartLow,
                             dataStartHigh, context);
}

}  // namespace vesp::crypto
