#include "crypto_core/cipher/xts.h"

#include "crypto_core/cipher/aes_ni.h"
#include "crypto_core/cipher/cipher_dispatch.h"
#include "platform/byte_order.h"
#include "platform/secure_memory.h"

namespace vesp::crypto {

using vesp::platform::StoreLe64;

namespace {

constexpr uint32_t kBlocksPerUnit = 512 / 16;

enum class AesPath { Dispatch, Table };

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
  while (blocks != 0) {
    const uint32_t run = blocks < kBlocksPerUnit ? blocks : kBlocksPerUnit;
    // T0: the data-unit number (16 little-endian bytes) under the tweak key.
    StoreLe64(tweak, unit);
    StoreLe64(tweak + 8, 0);
    AesEncryptBlock(tweak, tweak, &context->tweakKeySchedule[0]);
    if (Encrypt)
      AesXtsEncryptBlocksTable(&context->dataKeySchedule[0], data, tweak, run);
    else
      AesXtsDecryptBlocksTable(&context->dataKeySchedule[1], data, tweak, run);
    data += 16 * run;
    blocks -= run;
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
