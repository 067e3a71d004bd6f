// Fuzz-target tool: makes a fuzzed header's key slot (or version-2 key record) open with a
// password the target knows, so that a run gets past the check value into key-block
// decryption, the slot byte and what follows. Never linked into a product.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto_core/cipher/cipher_dispatch.h"
#include "crypto_core/cipher/key_context.h"
#include "crypto_core/format/header_records.h"
#include "crypto_core/format/slot_key_derivation.h"
#include "platform/secure_memory.h"

namespace vesp::testing {

// Gives slot `index` (0-based) the check value of the password.
inline void MatchSlotCheck(std::vector<uint8_t>& header, size_t index, const uint8_t* password,
                           size_t length) {
  using crypto::ContainerHeader;
  crypto::DeriveSlotCheck(password, length,
                          header.data() + offsetof(ContainerHeader, slotSalt) + 20 * index,
                          header.data() + offsetof(ContainerHeader, slotCheck) + 2 * index);
}

// Gives the version-2 key record at `at` the check value of the password.
inline void MatchRecordCheck(std::vector<uint8_t>& header, size_t at, const uint8_t* password,
                             size_t length) {
  using crypto::V2KeyRecord;
  crypto::DeriveSlotCheck(password, length, header.data() + at + offsetof(V2KeyRecord, salt),
                          header.data() + at + offsetof(V2KeyRecord, check));
}

// Encrypts slot `index`'s key block (its bytes taken as the plain block) under the
// password's slot key, with the slot byte naming the slot. Codes without a key-block
// cipher are left as they are.
inline void SealKeyBlock(std::vector<uint8_t>& header, size_t index, int32_t code,
                         const uint8_t* password, size_t length) {
  using crypto::ContainerHeader;
  using crypto::KeyBlock;
  if (code != VESP_CIPHER_AES && code != VESP_CIPHER_AES_XTS && code != VESP_CIPHER_BLOWFISH) return;
  crypto::KeyContext* ctx = crypto::AllocKeyContext();
  if (ctx == nullptr) return;
  uint8_t slotKey[32];
  const platform::ScopedWipe wipeSlotKey(slotKey, sizeof slotKey);
  crypto::DeriveSlotKey(password, length,
                        header.data() + offsetof(ContainerHeader, slotSalt) + 20 * index, slotKey);
  crypto::SetupCipherKey(code, slotKey, &ctx->blowfishSchedule, ctx->dataKeySchedule);
  uint8_t* block = header.data() + offsetof(ContainerHeader, keyBlock) + 512 * index;
  block[offsetof(KeyBlock, slotByte)] = static_cast<uint8_t>(10 + index);
  crypto::EncryptCipherBlocks(code, block, &ctx->blowfishSchedule, ctx->dataKeySchedule,
                              static_cast<uint32_t>(512 / crypto::CipherBlockSize(code)));
  crypto::FreeKeyContext(ctx);
}

}  // namespace vesp::testing
