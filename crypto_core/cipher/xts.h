// XTS-AES-256 (IEEE 1619) with 512-byte data units; Key1 = dataKey, Key2 = tweakKey.
// Whole 16-byte blocks only: a tail below 16 bytes stays as it is (no ciphertext stealing).
#pragma once

#include <cstdint>

#include "crypto_core/cipher/key_context.h"

namespace vesp::crypto {

constexpr uint64_t kSpeedTestSectorNumber = 718;

// byteCount bytes from data unit sectorNumber, in place. Returns 0.
int XtsEncrypt(const KeyContext* context, uint8_t* data, uint64_t sectorNumber, uint32_t byteCount);
int XtsDecrypt(const KeyContext* context, uint8_t* data, uint64_t sectorNumber, uint32_t byteCount);

// Blocks firstBlock .. firstBlock + blockCount - 1 (16 bytes each) of data unit
// sectorNumber alone, in place: `blocks` holds only those, and they receive what
// XtsEncrypt gives them as part of the whole unit. 0, or -1 (data unchanged) when they do
// not lie inside one unit.
int XtsEncryptBlocksOfUnit(const KeyContext* context, uint8_t* blocks, uint64_t sectorNumber,
                           uint32_t firstBlock, uint32_t blockCount);

// Speed-test forms: always the table AES, always from data unit 718, only for cipher 12.
// 0 when done, -1 (data unchanged) for another cipher.
int XtsEncryptTablePath(const KeyContext* context, uint8_t* data, uint32_t byteCount);
int XtsDecryptTablePath(const KeyContext* context, uint8_t* data, uint32_t byteCount);

}  // namespace vesp::crypto
