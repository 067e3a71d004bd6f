// AES-256 with the processor's AES instructions, on the schedules of aes.h.
// Never call the AesNi* functions unless HasAesNiInstructions() is 1.
#pragma once

#include <cstdint>

#include "crypto_core/cipher/aes.h"

namespace vesp::crypto {

// 1 when the processor offers the AES instructions (CPUID leaf 1, ECX bit 25), else 0.
// Asked once per process and remembered.
int HasAesNiInstructions();

// 1 when the processor also offers the 256-bit forms of the AES and carry-less multiply
// instructions (VAES, VPCLMULQDQ, with AVX2) and the system saves the 256-bit registers,
// else 0. Asked once per process and remembered.
int HasVaesInstructions();

// One block in place, always 14 rounds.
void AesNiEncryptBlock(const AesSchedule* schedule, uint8_t block[kAesBlockSize]);
void AesNiDecryptBlock(const AesSchedule* decryptionSchedule, uint8_t block[kAesBlockSize]);
// One 512-byte sector (32 blocks) in place, each block on its own (ECB form), with the
// rounds of several blocks interleaved.
void AesNiEncryptSector(const AesSchedule* schedule, uint8_t data[512]);
void AesNiDecryptSector(const AesSchedule* decryptionSchedule, uint8_t data[512]);
// Any number of blocks in place (ECB form), interleaved as the sector form.
void AesNiEncryptBlocks(const AesSchedule* schedule, uint8_t* data, uint32_t count);
void AesNiDecryptBlocks(const AesSchedule* decryptionSchedule, uint8_t* data, uint32_t count);

// data[i] = E(data[i] ^ whitening[i]) ^ whitening[i] over count blocks, interleaved.
void AesNiEncryptBlocksWhitened(const AesSchedule* schedule, uint8_t* data,
                                const uint8_t* whitening, uint32_t count);
void AesNiDecryptBlocksWhitened(const AesSchedule* decryptionSchedule, uint8_t* data,
                                const uint8_t* whitening, uint32_t count);

// XTS over `blocks` whole blocks in data units of 32 blocks from data unit firstUnit: each
// unit's tweak is the unit number (16 bytes little-endian) enciphered under tweakSchedule
// (an encryption schedule); the data are enciphered (or deciphered with a decryption
// schedule) between two XORs of the unit's whitening values. The whitening values are
// formed in registers (after the first eight of a call, in the integer registers one group
// of eight blocks ahead), and each unit's tweak is enciphered beside the blocks of the unit
// before it. Any block count; a short last unit is its first blocks.
void AesNiXtsEncrypt(const AesSchedule* dataSchedule, const AesSchedule* tweakSchedule,
                     uint8_t* data, uint64_t firstUnit, uint32_t blocks);
void AesNiXtsDecrypt(const AesSchedule* dataDecryptionSchedule, const AesSchedule* tweakSchedule,
                     uint8_t* data, uint64_t firstUnit, uint32_t blocks);
// The same XTS with the 256-bit instructions, two blocks per instruction and sixteen side
// by side (aes_vaes.cpp). Never call these unless HasVaesInstructions() is 1.
void AesVaesXtsEncrypt(const AesSchedule* dataSchedule, const AesSchedule* tweakSchedule,
                       uint8_t* data, uint64_t firstUnit, uint32_t blocks);
void AesVaesXtsDecrypt(const AesSchedule* dataDecryptionSchedule, const AesSchedule* tweakSchedule,
                       uint8_t* data, uint64_t firstUnit, uint32_t blocks);

// LRW over count 16-byte blocks from block index firstIndex with the 128-bit LRW table of
// lrw.h (T = K2 (x) index; block = E(block ^ T) ^ T), the tweaks formed in registers.
void AesNiLrwEncrypt(const AesSchedule* schedule, const uint8_t* table, uint8_t* data,
                     uint64_t firstIndex, uint32_t count);
void AesNiLrwDecrypt(const AesSchedule* decryptionSchedule, const uint8_t* table, uint8_t* data,
                     uint64_t firstIndex, uint32_t count);

}  // namespace vesp::crypto
