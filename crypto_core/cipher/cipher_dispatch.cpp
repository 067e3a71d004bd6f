/*
 * Maps cipher codes to the AES and Blowfish routines for key setup, single blocks, ECB runs and
 * runs with per-block whitening. A process-wide atomic switch decides whether AES uses the
 * processor's AES instructions or the table-based code. Every AES path reads the switch on each
 * call, and SetAesNiAllowed turns it on only when the instructions are present. AES schedules come
 * as a pair: [0] for encryption and [1] for decryption. Codes the functions do not handle leave
 * keys and data untouched.
 */
#include "crypto_core/cipher/cipher_dispatch.h"

#include <atomic>

#include "crypto_core/cipher/aes_ni.h"

namespace vesp::crypto {
namespace {

// The flag is read and written with relaxed order; it is a lone flag and no other data is handed
// over through it.
std::atomic<bool> g_aesNiAllowed{false};

// Code 33 is not included. SetupCipherKey still gives its key AES schedules, but the block and run
// functions leave its data alone.
bool IsAes(int32_t code) { return code == CIPHER_AES || code == CIPHER_AES_XTS; }

void AesEncryptOne(uint8_t* block, const AesSchedule* aesSchedules) {
  // Both branches encrypt in place, with the same pointer as input and output.
  if (AesNiAllowed())
    AesNiEncryptBlock(&aesSchedules[0], block);
  else
    AesEncryptBlock(block, block, &aesSchedules[0]);
}

void AesDecryptOne(uint8_t* block, const AesSchedule* aesSchedules) {
  if (AesNiAllowed())
    AesNiDecryptBlock(&aesSchedules[1], block);
  else
    AesDecryptBlock(block, block, &aesSchedules[1]);
}

}  // namespace

int32_t NormalizeCipherCode(int32_t raw) {
  switch (raw) {
    case CIPHER_NONE:
    case CIPHER_AES:
    case CIPHER_AES_XTS:
    case CIPHER_BLOWFISH:
    case CIPHER_AES_BLOWFISH:
      return raw;
    // Only the disk value 32 maps to 33. The value 33 itself falls to the default and becomes -99.
    case kDiskCodeAesTweak:
      return CIPHER_AES_TWEAK;
    default:
      return CIPHER_INVALID;
  }
}

int CipherBlockSize(int32_t code) {
  // Code 33 counts as a 16-byte cipher here, even though the block functions do not encipher it.
  return code == CIPHER_AES || code == CIPHER_AES_XTS || code == CIPHER_AES_TWEAK ? 16 : 8;
}

void SetAesNiAllowed(bool allowed) {
  // The switch turns on only when allowed is true and the instruction check returns exactly 1.
  // Asking for true on a processor without the instructions stores false.
  g_aesNiAllowed.store(allowed && HasAesNiInstructions() == 1, std::memory_order_relaxed);
}

bool AesNiAllowed() { return g_aesNiAllowed.load(std::memory_order_relaxed); }

void SetupCipherKey(int32_t code, const uint8_t key[32], BlowfishSchedule* blowfishSchedule,
                    AesSchedule* aesSchedules) {
  if (IsAes(code) || code == CIPHER_AES_TWEAK) {
    AesExpandEncryptKey(key, &aesSchedules[0]);
    AesExpandDecryptKey(key, &aesSchedules[1]);
  } else if (code == CIPHER_BLOWFISH) {
    BlowfishSetKey(blowfishSchedule, key);
  }
}

void EncryptCipherBlock(int32_t code, uint8_t* block, const BlowfishSchedule* blowfishSchedule,
                        const AesSchedule* aesSchedules) {
  if (IsAes(code))
    AesEncryptOne(block, aesSchedules);
  else if (code == CIPHER_BLOWFISH)
    BlowfishEncryptBlock(block, blowfishSchedule);
}

void DecryptCipherBlock(int32_t code, uint8_t* block, const BlowfishSchedule* blowfishSchedule,
                        const AesSchedule* aesSchedules) {
  if (IsAes(code))
    AesDecryptOne(block, aesSchedules);
  else if (code == CIPHER_BLOWFISH)
    BlowfishDecryptBlock(block, blowfishSchedule);
}

void EncryptCipherBlocks(int32_t code, uint8_t* data, const BlowfishSchedule* blowfishSchedule,
                         const AesSchedule* aesSchedules, uint32_t count) {
  // Code 12 goes one sector per call when the count is a whole number of 512-byte sectors (32
  // blocks of 16) and the AES instructions are allowed. For example, count 64 gives two calls, at
  // data and data + 512. Count 0 also takes this branch and does nothing.
  if (code == CIPHER_AES_XTS && count % 32 == 0 && AesNiAllowed()) {
    for (uint32_t i = 0; i < count / 32; ++i) AesNiEncryptSector(&aesSchedules[0], data + 512 * i);
    return;
  }
  // Every other case goes block by block, stepping 16 or 8 bytes.
  const int step = CipherBlockSize(code);
  for (uint32_t i = 0; i < count; ++i, data += step)
    EncryptCipherBlock(code, data, blowfishSchedule, aesSchedules);
}

void DecryptCipherBlocksBulk(int32_t code, uint8_t* data, const BlowfishSchedule* blowfishSchedule,
                             const AesSchedule* aesSchedules, uint32_t count) {
  if (IsAes(code)) {
    if (AesNiAllowed())
      AesNiDecryptBlocks(&aesSchedules[1], data, count);
    else
      AesDecryptBlocksTable(&aesSchedules[1], data, count);
  } else if (code == CIPHER_BLOWFISH) {
    // Blowfish blocks are 8 bytes, so block i starts at 8 * i.
    for (uint32_t i = 0; i < count; ++i) BlowfishDecryptBlock(data + 8 * i, blowfishSchedule);
  }
}

namespace {

// The direction is fixed at compile time. Whitening is XORed in both before and after the cipher,
// and the whitening pointer advances together with the data.
template <bool Encrypt>
void BlowfishWhitened(uint8_t* data, const uint8_t* whitening, const BlowfishSchedule* schedule,
                      uint32_t count) {
  for (uint32_t i = 0; i < count; ++i, data += 8, whitening += 8) {
    for (int k = 0; k < 8; ++k) data[k] ^= whitening[k];
    if (Encrypt)
      BlowfishEncryptBlock(data, schedule);
    else
      BlowfishDecryptBlock(data, schedule);
    for (int k = 0; k < 8; ++k) data[k] ^= whitening[k];
  }
}

}  // namespace

void EncryptCipherBlocksWhitened(int32_t code, uint8_t* data, const uint8_t* whitening,
                                 const BlowfishSchedule* blowfishSchedule,
                                 const AesSchedule* aesSchedules, uint32_t count) {
  if (IsAes(code)) {
    if (AesNiAllowed())
      AesNiEncryptBlocksWhitened(&aesSchedules[0], data, whitening, count);
    else
      AesEncryptBlocksWhitenedTable(&aesSchedules[0], data, whitening, count);
  } else if (code == CIPHER_BLOWFISH) {
    BlowfishWhitened<true>(data, whitening, blowfishSchedule, count);
  }
}

void DecryptCipherBlocksWhitened(int32_t code, uint8_t* data, const uint8_t* whitening,
                                 const BlowfishSchedule* blowfishSchedule,
                                 const AesSchedule* aesSchedules, uint32_t count) {
  if (IsAes(code)) {
    if (AesNiAllowed())
      AesNiDecryptBlocksWhitened(&aesSchedules[1], data, whitening, count);
    else
      AesDecryptBlocksWhitenedTable(&aesSchedules[1], data, whitening, count);
  } else if (code == CIPHER_BLOWFISH) {
    BlowfishWhitened<false>(data, whitening, blowfishSchedule, count);
  }
}

}  // namespace vesp::crypto
