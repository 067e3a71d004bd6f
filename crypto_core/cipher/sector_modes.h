// Encrypting and decrypting the data sectors of a volume in the mode its context names.
#pragma once

#include <cstdint>

#include "crypto_core/cipher/key_context.h"

namespace vesp::crypto {

enum class SectorMode { None, Lrw128, Lrw64, Xts, ChainedAes, ChainedBlowfish };

// Versions 5 and 6: code 11 LRW-128, 12 XTS, 99 LRW-64. Versions 2 and 4: code 11 chained
// AES, 99 chained Blowfish. Every other combination has no mode.
SectorMode SectorModeFor(int32_t version, int32_t cipher);

// Keys a context for its sectors once cipher, version and keyMaterial are stored: copies
// tweakKey (keyMaterial bytes 0-31), sets up the data cipher with dataKey (bytes 32-63),
// for code 12 the AES schedules of the tweak key, and for versions 5 and 6 with codes 11
// and 99 the LRW table. False when the table could not be built (the context must then
// not be used); nothing here needs memory, so that does not happen today.
bool PrepareSectorKeys(KeyContext* context);

constexpr int kSectorsDone = 0;
constexpr int kSectorsNoMode = -1;   // the context's version and cipher name no mode
constexpr int kSectorsTooMany = -2;  // count x 512 does not fit 32 bits

// count sectors of 512 bytes in place, the first with sectorNumber (the sector's index in
// the data area plus 1), the next with sectorNumber + 1 and so on. A count of 0 does
// nothing. A context without a mode fails with kSectorsNoMode and leaves the data as they
// are: sectors are never passed through unencrypted. A count whose bytes do not fit 32 bits
// fails with kSectorsTooMany, also without touching the data.
int EncryptSectors(const KeyContext* context, uint8_t* data, uint64_t sectorNumber, uint64_t count);
int DecryptSectors(const KeyContext* context, uint8_t* data, uint64_t sectorNumber, uint64_t count);

// Blocks firstBlock .. firstBlock + blockCount - 1 (16 bytes each, `blocks` holding only
// those) of one sector, in place: what EncryptSectors gives them as part of the whole
// sector, so that a sector in which only these blocks changed needs only them written.
// For the modes whose blocks stand alone (XTS, LRW); the chained modes, where a block
// depends on the ones before it, fail with kSectorsNoMode (as does a context without a
// mode), and so do blocks that do not lie inside one sector; the data then stay as they
// are.
int EncryptSectorBlocks(const KeyContext* context, uint8_t* blocks, uint64_t sectorNumber,
                        uint32_t firstBlock, uint32_t blockCount);

}  // namespace vesp::crypto
