// The chained sector mode of version 2 and 4 containers: a whitening pass over the sector's
// 128 little-endian words seeded from the tweak key and the sector number, then CBC-like
// chaining of the cipher blocks from the whitened sector's last two words.
#pragma once

#include <cstdint>

#include "crypto_core/cipher/key_context.h"

namespace vesp::crypto {

constexpr uint32_t kSectorSize = 512;

// One sector in place with the context's cipher (11 AES, 99 Blowfish). The seed is
// (tweakKey words as a 64-bit number) + sectorNumber, in 64 bits. 0, or -1 for another
// cipher (data unchanged).
int ChainedEncryptSector(const KeyContext* context, uint8_t sector[kSectorSize],
                         uint64_t sectorNumber);
int ChainedDecryptSector(const KeyContext* context, uint8_t sector[kSectorSize],
                         uint64_t sectorNumber);
// count consecutive sectors from sectorNumber; the same as one call per sector, but
// Blowfish encryption runs the chains of two sectors side by side.
int ChainedEncryptSectors(const KeyContext* context, uint8_t* data, uint64_t sectorNumber,
                          uint64_t count);

}  // namespace vesp::crypto
