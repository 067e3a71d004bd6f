#include "crypto_core/cipher/xts.h"

#include <cstring>

#include "crypto_core/cipher/aes_ni.h"
#include "crypto_core/cipher/cipher_dispatch.h"
#include "platform/byte_order.h"
#include "platform/secure_memory.h"

namespace vesp::crypto {

using vesp::platform::LoadLe64;
using vesp::platform::StoreLe64;

namespace {

constexpr uint32_t kBlocksPerUnit = 512 / 16;

enum class AesPath { Dispatch, Table };

// Multiplies a tweak by alpha (a left shift of the little-endian 128-bit number, 0x87
// folded into byte 0): the whitening value of the next block.
void StepTweak(uint8_t tweak[16]) {
  uint64_t lo = LoadLe64(tweak), hi = LoadLe64(tweak + 8);
  const uint64_t carry = hi >> 63;
  hi = (hi << 1) | (lo >> 63);
  lo = (lo << 1) ^ (0x87 & (0 - carry));
  StoreLe64(tweak, lo);
  StoreLe64(tweak + 8, hi);
}

// `data` starts at block `firstBlock` of data unit `unit` (below kBlocksPerUnit); the
// blocks run on into the following units.
template <bool Encrypt>
void Xts(const KeyContext* context, uint8_t* data, uint64_t unit, uint32_t byteCount,
         AesPath path, uint32_t firstBlock = 0) {
  uint32_t blocks = byteCount / 16;
  if (path == AesPath::Dispatch && AesNiAllowed()) {
    if (firstBlock != 0) {
      // The instructions start at a unit's first block: the unit's leading blocks are
      // run on zeros beside the ones asked for, and only those are kept.
      alignas(16) uint8_t unitBytes[16 * kBlocksPerUnit] = {};
      const uint32_t take = blocks < kBlocksPerUnit - firstBlock ? blocks : kBlocksPerUnit - firstBlock;
      std::memcpy(unitBytes + 16 * firstBlock, data, 16 * take);
      Xts<Encrypt>(context, unitBytes, unit, 16 * (firstBlock + take), path);
      std::memcpy(data, unitBytes + 16 * firstBlock, 16 * take);
      platform::SecureWipe(unitBytes, sizeof unitBytes);
      if (take < blocks)
        Xts<Encrypt>(context, data + 16 * take, unit + 1, 16 * (blocks - take), path);
      return;
    }
    // Same tweaks and whitening values, formed in registers.
    if (Encrypt)
      AesNiXtsEncrypt(&context->dataKeySchedule[0], &context->tweakKeySchedule[0], data, unit,
                      blocks);
    else
      AesNiXtsDecrypt(&context->dataKeySchedule[1], &context->tweakKeySchedule[0], data, unit,
                      blocks);
    return;
  }
  alignas(16) uint8_t tweak[16];
  while (blocks != 0) {
    const uint32_t room = kBlocksPerUnit - firstBlock;
    const uint32_t run = blocks < room ? blocks : room;
    // T0: the data-unit number (16 little-endian bytes) under the tweak key.
    StoreLe64(tweak, unit);
    StoreLe64(tweak + 8, 0);
    AesEncryptBlock(tweak, tweak, &context->tweakKeySchedule[0]);
    for (uint32_t j = 0; j < firstBlock; ++j) StepTweak(tweak);
    if (Encrypt)
      AesXtsEncryptBlocksTable(&context->dataKeySchedule[0], data, tweak, run);
    else
      AesXtsDecryptBlocksTable(&context->dataKeySchedule[1], data, tweak, run);
    data += 16 * run;
    blocks -= run;
    firstBlock = 0;
    ++unit;
  }
  platform::SecureWipe(tweak, sizeof tweak);
}

}  // namespace

int XtsEncrypt(const KeyContext* context, uint8_t* data, uint64_t sectorNumber,
               uint32_t byteCount) {
  Xts<true>(context, data, sectorNumber, byteCount, AesPath::Dispatch);
  return 0;
}

int XtsDecrypt(const KeyContext* context, uint8_t* data, uint64_t sectorNumber,
               uint32_t byteCount) {
  Xts<false>(context, data, sectorNumber, byteCount, AesPath::Dispatch);
  return 0;
}

int XtsEncryptBlocksOfUnit(const KeyContext* context, uint8_t* blocks, uint64_t sectorNumber,
                           uint32_t firstBlock, uint32_t blockCount) {
  if (firstBlock > kBlocksPerUnit || blockCount > kBlocksPerUnit - firstBlock) return -1;
  Xts<true>(context, blocks, sectorNumber, 16 * blockCount, AesPath::Dispatch, firstBlock);
  return 0;
}

int XtsEncryptTablePath(const KeyContext* context, uint8_t* data, uint32_t byteCount) {
  if (context->cipher != CIPHER_AES_XTS) return -1;
  Xts<true>(context, data, kSpeedTestSectorNumber, byteCount, AesPath::Table);
  return 0;
}

int XtsDecryptTablePath(const KeyContext* context, uint8_t* data, uint32_t byteCount) {
  if (context->cipher != CIPHER_AES_XTS) return -1;
  Xts<false>(context, data, kSpeedTestSectorNumber, byteCount, AesPath::Table);
  return 0;
}

}  // namespace vesp::crypto
