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

// Multiplies a tweak by alpha^k, 0 <= k < 32: the whitening value k blocks on. As a
// 128-bit little-endian number that is a left shift by k, the k bits shifted out (h,
// standing for h * x^128) folded back in as h * (x^7 + x^2 + x + 1), which stays below
// 2^39 and so needs no further folding.
void StepTweak(uint8_t tweak[16], uint32_t k) {
  if (k == 0) return;
  uint64_t lo = LoadLe64(tweak), hi = LoadLe64(tweak + 8);
  const uint64_t h = hi >> (64 - k);
  hi = (hi << k) | (lo >> (64 - k));
  lo = (lo << k) ^ h ^ (h << 1) ^ (h << 2) ^ (h << 7);
  StoreLe64(tweak, lo);
  StoreLe64(tweak + 8, hi);
}

// `data` starts at block `firstBlock` of data unit `unit` (below kBlocksPerUnit); the
// blocks run on into the following units.
template <bool Encrypt>
void Xts(const KeyContext* context, uint8_t* data, uint64_t unit, uint32_t byteCount, AesPath path,
         uint32_t firstBlock = 0) {
  uint32_t blocks = byteCount / 16;
  if (path == AesPath::Dispatch && AesNiAllowed()) {
    if (firstBlock != 0) {
      // The instructions start at a unit's first block: the unit's leading blocks are
      // run on zeros beside the ones asked for, and only those are kept.
      alignas(16) uint8_t unitBytes[16 * kBlocksPerUnit] = {};
      const uint32_t take =
          blocks < kBlocksPerUnit - firstBlock ? blocks : kBlocksPerUnit - firstBlock;
      std::memcpy(unitBytes + 16 * firstBlock, data, 16 * take);
      Xts<Encrypt>(context, unitBytes, unit, 16 * (firstBlock + take), path);
      std::memcpy(data, unitBytes + 16 * firstBlock, 16 * take);
      platform::SecureWipe(unitBytes, sizeof unitBytes);
      if (take < blocks)
        Xts<Encrypt>(context, data + 16 * take, unit + 1, 16 * (blocks - take), path);
      return;
    }
    // Same tweaks and whitening values, formed in registers; two blocks per instruction
    // where the processor has the 256-bit forms.
    const bool wide = HasVaesInstructions() == 1;
    const auto run = Encrypt ? (wide ? AesVaesXtsEncrypt : AesNiXtsEncrypt)
                             : (wide ? AesVaesXtsDecrypt : AesNiXtsDecrypt);
    run(&context->dataKeySchedule[Encrypt ? 0 : 1], &context->tweakKeySchedule[0], data, unit,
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
    StepTweak(tweak, firstBlock);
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
  if (blockCount == 0) return 0;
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
