/*
 * Opens and creates the password-protected key slots of a container header and opens the single
 * key record of a version-2 header. An open derives a 2-byte check from the password and salt
 * before allocating anything. Only when it matches does it derive the slot key, decrypt the stored
 * block in ECB form and rekey the same context with the volume's keys. Versions 5 and 6 without
 * XTS also get LRW tables. The opener always hands its context back through `context`, even on
 * some failures, and the caller frees it; FindOpeningKeySlot does that for every failed candidate.
 */
#include "crypto_core/format/key_slot.h"

#include <cstring>

#include "crypto_core/cipher/cipher_dispatch.h"
#include "crypto_core/cipher/lrw.h"
#include "crypto_core/format/header_records.h"
#include "crypto_core/format/header_signature.h"
#include "crypto_core/format/random_pool.h"
#include "crypto_core/format/slot_key_derivation.h"
#include "platform/byte_order.h"
#include "platform/secure_memory.h"

namespace vesp::crypto {

using platform::LoadBe16;
using platform::LoadBe32;
using platform::ScopedWipe;
using platform::StoreBe32;

namespace {

// The bytes the key derivation reads: never more than the longest password, and a
// pointer that is never null.
struct PasswordInput {
  const uint8_t* data;
  size_t length;
};

// A null or empty password becomes a static one-byte buffer with length 0, so the derivation never
// sees a null pointer. Longer passwords are cut to kMaxPasswordBytes.
PasswordInput CutPassword(const uint8_t* password, size_t length) {
  static const uint8_t kNoBytes[1] = {0};
  if (password == nullptr || length == 0) return {kNoBytes, 0};
  return {password, length < platform::kMaxPasswordBytes ? length : platform::kMaxPasswordBytes};
}

bool IsSlotCipher(int32_t code) {
  return code == CIPHER_AES || code == CIPHER_AES_XTS || code == CIPHER_BLOWFISH;
}

// Only whole cipher blocks are processed and a trailing partial block stays as it is. The lengths
// passed here, 512 and 288, divide evenly by both 8 and 16.
void EcbDecrypt(KeyContext& ctx, uint8_t* data, size_t length) {
  const size_t step = CipherBlockSize(ctx.cipher);
  for (size_t at = 0; at + step <= length; at += step)
    DecryptCipherBlock(ctx.cipher, data + at, &ctx.blowfishSchedule, ctx.dataKeySchedule);
}

void EcbEncrypt(KeyContext& ctx, uint8_t* data, size_t length) {
  const size_t step = CipherBlockSize(ctx.cipher);
  for (size_t at = 0; at + step <= length; at += step)
    EncryptCipherBlock(ctx.cipher, data + at, &ctx.blowfishSchedule, ctx.dataKeySchedule);
}

// Keys the context's data cipher with the volume's key material; the slot key that
// was there is replaced.
void KeyVolumeCiphers(KeyContext& ctx, const uint8_t* keyMaterial) {
  // The data key sits at offset 32 of the key material and the tweak key at offset 0. Keying the
  // data schedule here overwrites the slot key used to decrypt the block.
  SetupCipherKey(ctx.cipher, keyMaterial + offsetof(KeyMaterial, dataKey), &ctx.blowfishSchedule,
                 ctx.dataKeySchedule);
  std::memcpy(ctx.tweakKey, keyMaterial + offsetof(KeyMaterial, tweakKey), sizeof ctx.tweakKey);
  if (ctx.cipher == CIPHER_AES_XTS)
    SetupCipherKey(CIPHER_AES_TWEAK, ctx.tweakKey, &ctx.blowfishSchedule, ctx.tweakKeySchedule);
}

int SlotFromSlotByte(uint8_t slotByte) {
  // Slot bytes 10..14 map to slots 1..5; anything else gives 0, which never equals a valid slot.
  // For example, 14 - 9 = 5.
  return slotByte >= 10 && slotByte <= 14 ? slotByte - 9 : 0;
}

}  // namespace

namespace {

__attribute__((noinline)) int OpenSlot(const uint8_t* header, int slot, const uint8_t* password,
                                       size_t passwordLength, int32_t cipherCode, int32_t* version,
                                       KeyContext** context, uint32_t dataStart[2]) {
  if (slot < kFirstSlot || slot > kSlotCount) return kSlotUnsupported;
  const size_t index = static_cast<size_t>(slot - 1);
  uint8_t salt[kSaltLength] = {};
  const ScopedWipe wipeSalt(salt, sizeof salt);
  uint8_t slotKey[32] = {};
  const ScopedWipe wipeSlotKey(slotKey, sizeof slotKey);
  uint8_t block[512] = {};
  const ScopedWipe wipeBlock(block, sizeof block);
  uint8_t check[2];
  // Slot 3 is index 2, so its salt is read from 2560 + 2*20 = 2600 and its check from 2660 + 2*2 =
  // 2664.
  std::memcpy(salt, header + offsetof(ContainerHeader, slotSalt) + 20 * index, kSaltLength);
  const uint8_t* storedCheck = header + offsetof(ContainerHeader, slotCheck) + 2 * index;
  const PasswordInput secret = CutPassword(password, passwordLength);

  // The check is compared before any allocation, so a refused password returns without touching
  // `context`. A wrong password can still match this 16-bit check by chance, and the slot-byte
  // test further down catches that case.
  DeriveSlotCheck(secret.data, secret.length, salt, check);
  const bool matches = check[0] == storedCheck[0] && check[1] == storedCheck[1];
  explicit_bzero(check, sizeof check);
  if (!matches) return kSlotWrongPassword;

  KeyContext* ctx = AllocKeyContext();
  *context = ctx;
  if (ctx == nullptr) return kSlotNoMemory;

  *version = HeaderVersionFromMagic(header);
  ctx->version = *version;
  // From here on a refusal leaves the allocated context in `context`, so the caller must free it.
  if (*version == HEADER_UNKNOWN) return kSlotUnsupported;
  std::memcpy(block, header + offsetof(ContainerHeader, keyBlock) + 512 * index, 512);
  ctx->cipher = cipherCode;
  // Version 2 is refused here because it has no slots; OpenV2Header handles it.
  if (*version != HEADER_V4 && *version != HEADER_V5 && *version != HEADER_V6)
    return kSlotUnsupported;
  if (!IsSlotCipher(cipherCode)) return kSlotUnsupported;
  // XTS exists only from version 5 on; a version-4 header naming it has no sector mode
  // and its sectors would otherwise pass through in the clear.
  if (*version == HEADER_V4 && cipherCode == CIPHER_AES_XTS) return kSlotUnsupported;

  DeriveSlotKey(secret.data, secret.length, salt, slotKey);
  SetupCipherKey(cipherCode, slotKey, &ctx->blowfishSchedule, ctx->dataKeySchedule);
  EcbDecrypt(*ctx, block, 512);

  // The first 288 bytes of the decrypted block are the volume's key material.
  std::memcpy(ctx->keyMaterial, block, sizeof ctx->keyMaterial);
  std::memcpy(ctx->salt, salt, sizeof ctx->salt);
  KeyVolumeCiphers(*ctx, block);
  dataStart[0] = LoadBe32(block + offsetof(KeyBlock, dataStartLow));
  dataStart[1] = LoadBe32(block + offsetof(KeyBlock, dataStartHigh));

  // A mismatch still returns a context keyed with whatever the decrypted bytes held, and
  // `dataStart` has already been written; the caller frees the context and must not use either.
  if (SlotFromSlotByte(block[offsetof(KeyBlock, slotByte)]) != slot) return kSlotByteMismatch;

  // LRW tables are built only for versions 5 and 6 with a cipher other than XTS; version 4 and XTS
  // contexts get none.
  const bool lrw = (*version == HEADER_V5 || *version == HEADER_V6) && cipherCode != CIPHER_AES_XTS;
  if (lrw && BuildLrwTables(ctx) != 1) {
    // A context whose tables stayed zero would write sectors no reader can read.
    FreeKeyContext(ctx);
    *context = nullptr;
    return kSlotNoMemory;
  }
  return kSlotOk;
}

}  // namespace

// The opening runs one call deeper, so that what it left on the stack (the slot key's
// schedule, PBKDF2 state, the decrypted key block) lies where ScrubStack wipes.
int OpenKeySlot(const uint8_t* header, int slot, const uint8_t* password, size_t passwordLength,
                int32_t cipherCode, int32_t* version, KeyContext** context, uint32_t dataStart[2]) {
  const int result =
      OpenSlot(header, slot, password, passwordLength, cipherCode, version, context, dataStart);
  // ScrubStack runs after every result, success or not, so no path skips the wipe.
  vesp::platform::ScrubStack();
  return result;
}

// Slots are tried in order 1 to 5 and the first that opens wins. A wrong password or a slot-byte
// mismatch moves on to the next slot, while any other refusal ends the search with that result.
// `slot` is written only on success, and `version` and `dataStart` hold whatever the last attempt
// left.
int FindOpeningKeySlot(const uint8_t* header, const uint8_t* password, size_t passwordLength,
                       int32_t cipherCode, int* slot, int32_t* version, KeyContext** context,
                       uint32_t dataStart[2]) {
  *context = nullptr;
  for (int candidate = kFirstSlot; candidate <= kSlotCount; ++candidate) {
    KeyContext* opened = nullptr;
    const int result = OpenKeySlot(header, candidate, password, passwordLength, cipherCode, version,
                                   &opened, dataStart);
    if (result == kSlotOk) {
      *slot = candidate;
      *context = opened;
      return kSlotOk;
    }
    // This frees whatever a refused attempt handed back, so a failed search returns with `context`
    // still null.
    FreeKeyContext(opened);
    if (result != kSlotWrongPassword && result != kSlotByteMismatch) return result;
  }
  return kSlotWrongPassword;
}

// `record` starts at the "TWL2" magic. Only the 288 bytes of key material are decrypted: there is
// no slot byte, no data start and no LRW table, and on any refusal the context is freed and
// `context` stays null.
int OpenV2Header(const uint8_t* record, size_t recordLength, const uint8_t* password,
                 size_t passwordLength, int32_t* version, KeyContext** context) {
  *context = nullptr;
  KeyContext* ctx = AllocKeyContext();
  if (ctx == nullptr) return kSlotNoMemory;
  const PasswordInput secret = CutPassword(password, passwordLength);
  uint8_t salt[kSaltLength] = {};
  const ScopedWipe wipeSalt(salt, sizeof salt);
  uint8_t slotKey[32] = {};
  const ScopedWipe wipeSlotKey(slotKey, sizeof slotKey);
  uint8_t material[288] = {};
  const ScopedWipe wipeMaterial(material, sizeof material);

  const auto refuse = [&ctx](int result) {
    FreeKeyContext(ctx);
    return result;
  };

  // At least 8 bytes are needed to read R at bytes 6-7.
  if (recordLength < 8) return refuse(kSlotUnsupported);
  *version = HeaderVersionFromMagic(record);
  ctx->version = *version;
  if (*version == HEADER_UNKNOWN) return refuse(kSlotUnsupported);
  const size_t r = LoadBe16(record + kV2RecordOffsetField);
  // For a 512-byte read, R can be at most 512 - 326 = 186; a larger R is refused before any record
  // byte is read.
  if (r + sizeof(V2KeyRecord) > recordLength) return refuse(kSlotUnsupported);
  const uint8_t* rec = record + r;
  const uint16_t recordCode = LoadBe16(rec + offsetof(V2KeyRecord, recordCode));
  if (recordCode != kV2RecordCodeShort && recordCode != kV2RecordCodeLong)
    return refuse(kSlotUnsupported);
  ctx->cipher = NormalizeCipherCode(LoadBe16(rec + offsetof(V2KeyRecord, cipherCode)));
  // The version is checked only after the record is parsed, so a version 4-6 magic is refused here
  // even when its bytes would form a valid record.
  if (*version != HEADER_V2) return refuse(kSlotUnsupported);
  if (ctx->cipher != CIPHER_BLOWFISH && ctx->cipher != CIPHER_AES) return refuse(kSlotUnsupported);

  std::memcpy(salt, rec + offsetof(V2KeyRecord, salt), kSaltLength);
  std::memcpy(material, rec + offsetof(V2KeyRecord, keyMaterial), sizeof material);
  const uint8_t* storedCheck = rec + offsetof(V2KeyRecord, check);
  uint8_t check[2];
  DeriveSlotCheck(secret.data, secret.length, salt, check);
  const bool matches = check[0] == storedCheck[0] && check[1] == storedCheck[1];
  explicit_bzero(check, sizeof check);
  if (!matches) return refuse(kSlotWrongPassword);

  DeriveSlotKey(secret.data, secret.length, salt, slotKey);
  SetupCipherKey(ctx->cipher, slotKey, &ctx->blowfishSchedule, ctx->dataKeySchedule);
  EcbDecrypt(*ctx, material, sizeof material);
  std::memcpy(ctx->keyMaterial, material, sizeof ctx->keyMaterial);
  std::memcpy(ctx->salt, salt, sizeof ctx->salt);
  KeyVolumeCiphers(*ctx, material);
  *context = ctx;
  return kSlotOk;
}

// Outputs are written only on success. The block starts as random bytes, which leaves its 215-byte
// filler random, and the key material and data start are then laid over it. The check and slot key
// come from the new salt, and the slot byte is 9 + slot.
int CreateKeySlot(int32_t cipherCode, const uint8_t* password, size_t passwordLength, int slot,
                  uint32_t dataStartLow, uint32_t dataStartHigh, uint8_t keyBlock[512],
                  uint8_t salt[20], uint16_t* check, KeyContext** context) {
  *context = nullptr;
  // No mode would encrypt the key block under another code: it would be stored in
  // the clear.
  if (!IsSlotCipher(cipherCode) || slot < kFirstSlot || slot > kSlotCount) return kSlotUnsupported;
  KeyContext* ctx = AllocKeyContext();
  if (ctx == nullptr) return kSlotNoMemory;
  const PasswordInput secret = CutPassword(password, passwordLength);
  ctx->cipher = cipherCode;
  uint8_t newSalt[kSaltLength] = {};
  const ScopedWipe wipeNewSalt(newSalt, sizeof newSalt);
  uint8_t material[288] = {};
  const ScopedWipe wipeMaterial(material, sizeof material);
  uint8_t block[512] = {};
  const ScopedWipe wipeBlock(block, sizeof block);
  uint8_t slotKey[32] = {};
  const ScopedWipe wipeSlotKey(slotKey, sizeof slotKey);

  const auto refuse = [&ctx](int result) {
    FreeKeyContext(ctx);
    return result;
  };

  // Any failed request for random bytes refuses the whole creation, so no slot is made from a
  // partly filled salt or key.
  if (GetRandomBytes(newSalt, sizeof newSalt) != 0 ||
      GetRandomBytes(material, sizeof material) != 0 || GetRandomBytes(block, sizeof block) != 0)
    return refuse(kStatusRandomPoolNotReady);

  std::memcpy(block, material, sizeof material);
  StoreBe32(block + offsetof(KeyBlock, dataStartLow), dataStartLow);
  StoreBe32(block + offsetof(KeyBlock, dataStartHigh), dataStartHigh);
  block[offsetof(KeyBlock, slotByte)] = static_cast<uint8_t>(9 + slot);

  uint8_t checkBytes[2];
  DeriveSlotCheck(secret.data, secret.length, newSalt, checkBytes);
  DeriveSlotKey(secret.data, secret.length, newSalt, slotKey);
  SetupCipherKey(cipherCode, slotKey, &ctx->blowfishSchedule, ctx->dataKeySchedule);
  EcbEncrypt(*ctx, block, sizeof block);

  KeyVolumeCiphers(*ctx, material);
  std::memcpy(ctx->keyMaterial, material, sizeof ctx->keyMaterial);
  // LRW tables are built for every cipher except XTS, because the header version is not known
  // here.
  if (cipherCode != CIPHER_AES_XTS && BuildLrwTables(ctx) != 1) {
    explicit_bzero(checkBytes, sizeof checkBytes);
    return refuse(kSlotNoMemory);
  }

  std::memcpy(keyBlock, block, sizeof block);
  std::memcpy(salt, newSalt, sizeof newSalt);
  *check = static_cast<uint16_t>(checkBytes[0] << 8 | checkBytes[1]);
  explicit_bzero(checkBytes, sizeof checkBytes);
  *context = ctx;
  return kSlotOk;
}

// The slot number is fixed at 2. Slot 2's salt goes to 2560 + 20 = 2580, its check to 2662-2663
// and its block to 3072 + 512 = 3584. On failure the header is left unchanged.
int CreateHiddenKeySlot(uint8_t* header, int32_t version, const uint8_t* password,
                        size_t passwordLength, int32_t cipherCode, uint32_t dataStartLow,
                        uint32_t dataStartHigh, KeyContext** context) {
  uint8_t block[512] = {};
  const ScopedWipe wipeBlock(block, sizeof block);
  uint8_t salt[kSaltLength] = {};
  const ScopedWipe wipeSalt(salt, sizeof salt);
  uint16_t check = 0;
  const int result = CreateKeySlot(cipherCode, password, passwordLength, 2, dataStartLow,
                                   dataStartHigh, block, salt, &check, context);
  if (result != kSlotOk) return result;
  (*context)->version = version;
  std::memcpy(header + offsetof(ContainerHeader, slotSalt) + 20, salt, sizeof salt);
  header[offsetof(ContainerHeader, slotCheck) + 2] = static_cast<uint8_t>(check >> 8);
  header[offsetof(ContainerHeader, slotCheck) + 3] = static_cast<uint8_t>(check);
  std::memcpy(header + offsetof(ContainerHeader, keyBlock) + 512, block, sizeof block);
  return kSlotOk;
}

}  // namespace vesp::crypto
