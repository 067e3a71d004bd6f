#include "format/key_slot.h"

#include <cstring>

#include "cipher/cipher_dispatch.h"
#include "cipher/lrw.h"
#include "platform/byte_order.h"
#include "format/header_records.h"
#include "format/header_signature.h"
#include "format/random_pool.h"
#include "format/slot_key.h"

namespace vesp::crypto {

using vesp::platform::LoadBe16;
using vesp::platform::LoadBe32;
using vesp::platform::StoreBe32;

namespace {

bool IsSlotCipher(int32_t code) { return code == CIPHER_AES || code == CIPHER_AES_XTS || code == CIPHER_BLOWFISH; }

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
    SetupCipherKey(ctx.cipher, keyMaterial + offsetof(KeyMaterial, dataKey), &ctx.blowfishSchedule,
                   ctx.dataKeySchedule);
    std::memcpy(ctx.tweakKey, keyMaterial + offsetof(KeyMaterial, tweakKey), sizeof ctx.tweakKey);
    if (ctx.cipher == CIPHER_AES_XTS)
        SetupCipherKey(CIPHER_AES_TWEAK, ctx.tweakKey, &ctx.blowfishSchedule, ctx.tweakKeySchedule);
}

int SlotFromSlotByte(uint8_t slotByte) {
    return slotByte >= 10 && slotByte <= 14 ? slotByte - 9 : 0;
}

}  // namespace

int OpenKeySlot(const uint8_t* header, int slot, const char* password, int32_t cipherCode, int32_t* version,
                KeyContext** context, uint32_t dataStart[2]) {
    if (slot < kFirstSlot || slot > kSlotCount) return kSlotUnsupported;
    const size_t index = static_cast<size_t>(slot - 1);
    WipedBytes<kSaltLength> salt;
    WipedBytes<32> slotKey;
    WipedBytes<512> block;
    uint8_t check[2];
    std::memcpy(salt.data(), header + offsetof(ContainerHeader, slotSalt) + 20 * index, kSaltLength);
    const uint8_t* storedCheck = header + offsetof(ContainerHeader, slotCheck) + 2 * index;
    const PasswordCopy secret(password);

    DeriveSlotCheck(secret, salt.data(), check);
    const bool matches = check[0] == storedCheck[0] && check[1] == storedCheck[1];
    explicit_bzero(check, sizeof check);
    if (!matches) return kSlotWrongPassword;

    KeyContext* ctx = AllocKeyContext();
    *context = ctx;
    if (ctx == nullptr) return kSlotNoMemory;

    *version = HeaderVersionFromMagic(header);
    ctx->version = *version;
    if (*version == HEADER_UNKNOWN) return kSlotUnsupported;
    std::memcpy(block.data(), header + offsetof(ContainerHeader, keyBlock) + 512 * index, 512);
    ctx->cipher = cipherCode;
    if (*version != HEADER_V4 && *version != HEADER_V5 && *version != HEADER_V6) return kSlotUnsupported;
    if (!IsSlotCipher(cipherCode)) return kSlotUnsupported;
    // XTS exists only from version 5 on; a version-4 header naming it has no sector mode
    // and its sectors would otherwise pass through in the clear.
    if (*version == HEADER_V4 && cipherCode == CIPHER_AES_XTS) return kSlotUnsupported;

    DeriveSlotKey(secret, salt.data(), slotKey.data());
    SetupCipherKey(cipherCode, slotKey.data(), &ctx->blowfishSchedule, ctx->dataKeySchedule);
    EcbDecrypt(*ctx, block.data(), 512);

    std::memcpy(ctx->keyMaterial, block.data(), sizeof ctx->keyMaterial);
    std::memcpy(ctx->salt, salt.data(), sizeof ctx->salt);
    KeyVolumeCiphers(*ctx, block.data());
    dataStart[0] = LoadBe32(block.data() + offsetof(KeyBlock, dataStartLow));
    dataStart[1] = LoadBe32(block.data() + offsetof(KeyBlock, dataStartHigh));

    if (SlotFromSlotByte(block[offsetof(KeyBlock, slotByte)]) != slot) return kSlotByteMismatch;

    const bool lrw = (*version == HEADER_V5 || *version == HEADER_V6) && cipherCode != CIPHER_AES_XTS;
    if (lrw && BuildLrwTables(ctx) != 1) {
        // A context whose tables stayed zero would write sectors no reader can read.
        FreeKeyContext(ctx);
        *context = nullptr;
        return kSlotNoMemory;
    }
    return kSlotOk;
}

int OpenV2Header(const uint8_t* record, size_t recordLength, const char* password, int32_t* version,
                 KeyContext** context) {
    *context = nullptr;
    KeyContext* ctx = AllocKeyContext();
    if (ctx == nullptr) return kSlotNoMemory;
    const PasswordCopy secret(password);
    WipedBytes<kSaltLength> salt;
    WipedBytes<32> slotKey;
    WipedBytes<288> material;

    const auto refuse = [&ctx](int result) {
        FreeKeyContext(ctx);
        return result;
    };

    if (recordLength < 8) return refuse(kSlotUnsupported);
    *version = HeaderVersionFromMagic(record);
    ctx->version = *version;
    if (*version == HEADER_UNKNOWN) return refuse(kSlotUnsupported);
    const size_t r = LoadBe16(record + kV2RecordOffsetField);
    if (r + sizeof(V2KeyRecord) > recordLength) return refuse(kSlotUnsupported);
    const uint8_t* rec = record + r;
    const uint16_t recordCode = LoadBe16(rec + offsetof(V2KeyRecord, recordCode));
    if (recordCode != kV2RecordCodeShort && recordCode != kV2RecordCodeLong) return refuse(kSlotUnsupported);
    ctx->cipher = NormalizeCipherCode(LoadBe16(rec + offsetof(V2KeyRecord, cipherCode)));
    if (*version != HEADER_V2) return refuse(kSlotUnsupported);
    if (ctx->cipher != CIPHER_BLOWFISH && ctx->cipher != CIPHER_AES) return refuse(kSlotUnsupported);

    std::memcpy(salt.data(), rec + offsetof(V2KeyRecord, salt), kSaltLength);
    std::memcpy(material.data(), rec + offsetof(V2KeyRecord, keyMaterial), material.size());
    const uint8_t* storedCheck = rec + offsetof(V2KeyRecord, check);
    uint8_t check[2];
    DeriveSlotCheck(secret, salt.data(), check);
    const bool matches = check[0] == storedCheck[0] && check[1] == storedCheck[1];
    explicit_bzero(check, sizeof check);
    if (!matches) return refuse(kSlotWrongPassword);

    DeriveSlotKey(secret, salt.data(), slotKey.data());
    SetupCipherKey(ctx->cipher, slotKey.data(), &ctx->blowfishSchedule, ctx->dataKeySchedule);
    EcbDecrypt(*ctx, material.data(), material.size());
    std::memcpy(ctx->keyMaterial, material.data(), sizeof ctx->keyMaterial);
    std::memcpy(ctx->salt, salt.data(), sizeof ctx->salt);
    KeyVolumeCiphers(*ctx, material.data());
    *context = ctx;
    return kSlotOk;
}

int CreateKeySlot(int32_t cipherCode, const char* password, int slot, uint32_t dataStartLow, uint32_t dataStartHigh,
                  uint8_t keyBlock[512], uint8_t salt[20], uint16_t* check, KeyContext** context) {
    *context = nullptr;
    // No mode would encrypt the key block under another code: it would be stored in
    // the clear.
    if (!IsSlotCipher(cipherCode) || slot < kFirstSlot || slot > kSlotCount) return kSlotUnsupported;
    KeyContext* ctx = AllocKeyContext();
    if (ctx == nullptr) return kSlotNoMemory;
    const PasswordCopy secret(password);
    ctx->cipher = cipherCode;
    WipedBytes<kSaltLength> newSalt;
    WipedBytes<288> material;
    WipedBytes<512> block;
    WipedBytes<32> slotKey;

    const auto refuse = [&ctx](int result) {
        FreeKeyContext(ctx);
        return result;
    };

    if (GetRandomBytes(newSalt.data(), newSalt.size()) != 0 || GetRandomBytes(material.data(), material.size()) != 0 ||
        GetRandomBytes(block.data(), block.size()) != 0)
        return refuse(kStatusRandomPoolNotReady);

    std::memcpy(block.data(), material.data(), material.size());
    StoreBe32(block.data() + offsetof(KeyBlock, dataStartLow), dataStartLow);
    StoreBe32(block.data() + offsetof(KeyBlock, dataStartHigh), dataStartHigh);
    block[offsetof(KeyBlock, slotByte)] = static_cast<uint8_t>(9 + slot);

    uint8_t checkBytes[2];
    DeriveSlotCheck(secret, newSalt.data(), checkBytes);
    DeriveSlotKey(secret, newSalt.data(), slotKey.data());
    SetupCipherKey(cipherCode, slotKey.data(), &ctx->blowfishSchedule, ctx->dataKeySchedule);
    EcbEncrypt(*ctx, block.data(), block.size());

    KeyVolumeCiphers(*ctx, material.data());
    std::memcpy(ctx->keyMaterial, material.data(), sizeof ctx->keyMaterial);
    if (cipherCode != CIPHER_AES_XTS && BuildLrwTables(ctx) != 1) {
        explicit_bzero(checkBytes, sizeof checkBytes);
        return refuse(kSlotNoMemory);
    }

    std::memcpy(keyBlock, block.data(), block.size());
    std::memcpy(salt, newSalt.data(), newSalt.size());
    *check = static_cast<uint16_t>(checkBytes[0] << 8 | checkBytes[1]);
    explicit_bzero(checkBytes, sizeof checkBytes);
    *context = ctx;
    return kSlotOk;
}

int CreateHiddenKeySlot(uint8_t* header, int32_t version, const char* password, int32_t cipherCode,
                        uint32_t dataStartLow, uint32_t dataStartHigh, KeyContext** context) {
    WipedBytes<512> block;
    WipedBytes<kSaltLength> salt;
    uint16_t check = 0;
    const int result =
        CreateKeySlot(cipherCode, password, 2, dataStartLow, dataStartHigh, block.data(), salt.data(), &check, context);
    if (result != kSlotOk) return result;
    (*context)->version = version;
    std::memcpy(header + offsetof(ContainerHeader, slotSalt) + 20, salt.data(), salt.size());
    header[offsetof(ContainerHeader, slotCheck) + 2] = static_cast<uint8_t>(check >> 8);
    header[offsetof(ContainerHeader, slotCheck) + 3] = static_cast<uint8_t>(check);
    std::memcpy(header + offsetof(ContainerHeader, keyBlock) + 512, block.data(), block.size());
    return kSlotOk;
}

}  // namespace vesp::crypto
