#include "crypto_core/cipher/xts.h"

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

// Encrypts the data-unit number (16 little-endian bytes) under the tweak key: T0.
void FirstTweak(const KeyContext* context, uint64_t unit, AesPath path, uint8_t tweak[16]) {
  StoreLe64(tweak, unit);
  StoreLe64(tweak + 8, 0);
  if (path == AesPath::Table)
    AesEncryptBlock(tweak, tweak, &context->tweakKeySchedule[0]);
  else
    EncryptCipherBlock(CIPHER_AES_XTS, tweak, nullptr, context->tweakKeySchedule);
}

// T(j) for j < blocks: each the one before times alpha (a left shift of the little-endian
// 128-bit number, 0x87 folded into byte 0).
void WhiteningValues(const uint8_t tweak[16], uint32_t blocks, uint8_t* work) {
  uint64_t lo = LoadLe64(tweak), hi = LoadLe64(tweak + 8);
  for (uint32_t j = 0; j < blocks; ++j) {
    StoreLe64(work + 16 * j, lo);
    StoreLe64(work + 16 * j + 8, hi);
    const uint64_t carry = hi >> 63;
    hi = (hi << 1) | (lo >> 63);
    lo = (lo << 1) ^ (0x87 & (0 - carry));
  }
}

template <bool Encrypt>
void Xts(const KeyContext* context, uint8_t* data, uint64_t unit, uint32_t byteCount,
         AesPath path) {
  uint32_t blocks = byteCount / 16;
  if (path == AesPath::Dispatch && AesNiAllowed()) {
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
  alignas(16) uint8_t work[512];
  while (blocks != 0) {
    const uint32_t run = blocks < kBlocksPerUnit ? blocks : kBlocksPerUnit;
    FirstTweak(context, unit, path, tweak);
    WhiteningValues(tweak, run, work);
    if (path == AesPath::Table) {
      if (Encrypt)
        AesEncryptBlocksWhitenedTable(&context->dataKeySchedule[0], data, work, run);
      else
        AesDecryptBlocksWhitenedTable(&context->dataKeySchedule[1], data, work, run);
    } else if (Encrypt) {
      EncryptCipherBlocksWhitened(CIPHER_AES_XTS, data, work, nullptr, context->dataKeySchedule,
                                  run);
    } else {
      DecryptCipherBlocksWhitened(CIPHER_AES_XTS, data, work, nullptr, context->dataKeySchedule,
                                  run);
    }
    data += 16 * run;
    blocks -= run;
    ++unit;
  }
  platform::SecureWipe(tweak, sizeof tweak);
  platform::SecureWipe(work, sizeof work);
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
