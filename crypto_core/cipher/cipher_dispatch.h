// The cipher codes of the container format and the dispatch through which key slots and
// sector modes use the block ciphers.
#pragma once

#include <cstdint>

#include "crypto_core/cipher/aes.h"
#include "crypto_core/cipher/blowfish.h"
#include "crypto_core/cipher/cipher_codes.h"

namespace vesp::crypto {

// Internal cipher codes; on disk the code is a big-endian 16-bit field.
constexpr int32_t CIPHER_NONE = VESP_CIPHER_NONE;
constexpr int32_t CIPHER_AES = VESP_CIPHER_AES;
constexpr int32_t CIPHER_AES_XTS = VESP_CIPHER_AES_XTS;
constexpr int32_t CIPHER_AES_TWEAK = VESP_CIPHER_AES_TWEAK;  // on disk 32
constexpr int32_t CIPHER_BLOWFISH = VESP_CIPHER_BLOWFISH;
constexpr int32_t CIPHER_AES_BLOWFISH = VESP_CIPHER_AES_BLOWFISH;
constexpr int32_t CIPHER_INVALID = VESP_CIPHER_INVALID;
constexpr int32_t kDiskCodeAesTweak = VESP_CIPHER_DISK_AES_TWEAK;

// The code read from a header to the internal code: 0, 11, 12, 99, 110 stay, 32 becomes
// 33, any other value -99.
int32_t NormalizeCipherCode(int32_t raw);
// 16 for codes 11, 12 and 33; 8 for every other code.
int CipherBlockSize(int32_t code);

// Whether the AES instructions serve codes 11 and 12. Off by default: the driverless engine
// never uses them. The driver-based engine turns them on once, at load, with
// SetAesNiAllowed(!IsAesNiDisabled()); the answer is kept false on a processor without them.
void SetAesNiAllowed(bool allowed);
bool AesNiAllowed();

// aesSchedules points to two schedules: [0] encryption, [1] decryption.
// Codes 11, 12, 33: both AES schedules of the 32-byte key; 99: the Blowfish schedule;
// other codes change nothing.
void SetupCipherKey(int32_t code, const uint8_t key[32], BlowfishSchedule* blowfishSchedule,
                    AesSchedule* aesSchedules);
// One block in place: 16 bytes for codes 11, 12; 8 bytes for 99; other codes leave it.
void EncryptCipherBlock(int32_t code, uint8_t* block, const BlowfishSchedule* blowfishSchedule,
                        const AesSchedule* aesSchedules);
void DecryptCipherBlock(int32_t code, uint8_t* block, const BlowfishSchedule* blowfishSchedule,
                        const AesSchedule* aesSchedules);
// count consecutive blocks of the code's block size in place (ECB form).
void EncryptCipherBlocks(int32_t code, uint8_t* data, const BlowfishSchedule* blowfishSchedule,
                         const AesSchedule* aesSchedules, uint32_t count);

// Bulk ECB decryption for the sector modes: the fastest path the process may use (AES
// instructions when allowed) for codes 11 and 12, Blowfish for 99; other codes leave the data.
void DecryptCipherBlocksBulk(int32_t code, uint8_t* data, const BlowfishSchedule* blowfishSchedule,
                             const AesSchedule* aesSchedules, uint32_t count);

// data[i] = E(data[i] ^ whitening[i]) ^ whitening[i] (and the inverse) over count blocks of
// the code's block size, on the fastest path the process may use; other codes leave the
// data. The tweaked sector modes run on it.
void EncryptCipherBlocksWhitened(int32_t code, uint8_t* data, const uint8_t* whitening,
                                 const BlowfishSchedule* blowfishSchedule,
                                 const AesSchedule* aesSchedules, uint32_t count);
void DecryptCipherBlocksWhitened(int32_t code, uint8_t* data, const uint8_t* whitening,
                                 const BlowfishSchedule* blowfishSchedule,
                                 const AesSchedule* aesSchedules, uint32_t count);

}  // namespace vesp::crypto
