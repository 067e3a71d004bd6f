/*
 * Maps a context's version and cipher to a sector mode and runs whole sectors, or a run of blocks
 * of one sector, through the LRW, XTS or chained routines. PrepareSectorKeys must run first, after
 * cipher, version and keyMaterial are stored, because every mode reads the schedules it sets and
 * the LRW modes also read the tables it builds. EncryptSectors and DecryptSectors share one
 * template, Run, which refuses unknown combinations and oversized counts before touching any byte.
 * Run then turns the sector number into the start value each mode expects.
 */
#include "crypto_core/cipher/sector_modes.h"

#include <cstring>

#include "crypto_core/cipher/chained_mode.h"
#include "crypto_core/cipher/cipher_dispatch.h"
#include "crypto_core/cipher/lrw.h"
#include "crypto_core/cipher/xts.h"

namespace vesp::crypto {
namespace {

// Blocks in a 512-byte sector: 32 for the 16-byte AES block and 64 for the 8-byte Blowfish block.
// LRW counts its positions in these blocks.
constexpr uint64_t kAesBlocksPerSector = 512 / 16;
constexpr uint64_t kBlowfishBlocksPerSector = 512 / 8;

template <bool Encrypt>
int Run(const KeyContext* context, uint8_t* data, uint64_t sectorNumber, uint64_t count) {
  // The mode check comes before the count check, so a combination without a mode returns
  // kSectorsNoMode even for a count of 0.
  const SectorMode mode = SectorModeFor(context->version, context->cipher);
  if (mode == SectorMode::None) return kSectorsNoMode;
  if (count == 0) return kSectorsDone;
  // count x 512 fits 32 bits at every call; a larger count is refused rather than cut.
  if (count > UINT32_MAX / 512) return kSectorsTooMany;
  // The largest count accepted is 8388607, which gives 4294966784 bytes.
  const uint32_t bytes = static_cast<uint32_t>(count * 512);
  switch (mode) {
    case SectorMode::Lrw128: {
      // LRW takes the index of the first block over the whole area. Sector 2 starts at 2 x 32 + 1
      // = 65 and covers blocks 65 to 96, and sector 3 starts at 97, so one call over several
      // sectors lines up with separate calls.
      const uint64_t first = sectorNumber * kAesBlocksPerSector + 1;
      return Encrypt ? LrwEncrypt(context, data, first, bytes, kLrwWidthAes)
                     : LrwDecrypt(context, data, first, bytes, kLrwWidthAes);
    }
    case SectorMode::Lrw64: {
      const uint64_t first = sectorNumber * kBlowfishBlocksPerSector + 1;
      return Encrypt ? LrwEncrypt(context, data, first, bytes, kLrwWidthBlowfish)
                     : LrwDecrypt(context, data, first, bytes, kLrwWidthBlowfish);
    }
    // XTS gets the sector number unchanged as its data unit number.
    case SectorMode::Xts:
      return Encrypt ? XtsEncrypt(context, data, sectorNumber, bytes)
                     : XtsDecrypt(context, data, sectorNumber, bytes);
    case SectorMode::ChainedAes:
    case SectorMode::ChainedBlowfish:
      // Encryption hands the whole run to ChainedEncryptSectors. Decryption goes sector by sector,
      // each 512 bytes further on and with its own number.
      if (Encrypt) return ChainedEncryptSectors(context, data, sectorNumber, count);
      for (uint64_t i = 0; i < count; ++i) {
        uint8_t* sector = data + 512 * i;
        if (Encrypt)
          ChainedEncryptSector(context, sector, sectorNumber + i);
        else
          ChainedDecryptSector(context, sector, sectorNumber + i);
      }
      return kSectorsDone;
    case SectorMode::None:
      break;
  }
  return kSectorsNoMode;
}

}  // namespace

// The tweak key is copied out of keyMaterial before the data key schedule is set up. The LRW
// tables are built last, from the keyed context. Only code 12 gets a second AES schedule from the
// tweak key. The result of BuildLrwTables decides the return value only for the two LRW modes;
// every other mode, None included, returns true.
bool PrepareSectorKeys(KeyContext* context) {
  std::memcpy(context->tweakKey, context->keyMaterial, sizeof context->tweakKey);
  SetupCipherKey(context->cipher, context->keyMaterial + 32, &context->blowfishSchedule,
                 context->dataKeySchedule);
  if (context->cipher == CIPHER_AES_XTS)
    SetupCipherKey(CIPHER_AES_TWEAK, context->tweakKey, &context->blowfishSchedule,
                   context->tweakKeySchedule);
  const SectorMode mode = SectorModeFor(context->version, context->cipher);
  if (mode == SectorMode::Lrw128 || mode == SectorMode::Lrw64) return BuildLrwTables(context) == 1;
  return true;
}

SectorMode SectorModeFor(int32_t version, int32_t cipher) {
  if (version == 5 || version == 6) {
    if (cipher == CIPHER_AES) return SectorMode::Lrw128;
    if (cipher == CIPHER_AES_XTS) return SectorMode::Xts;
    if (cipher == CIPHER_BLOWFISH) return SectorMode::Lrw64;
    return SectorMode::None;
  }
  if (version == 2 || version == 4) {
    if (cipher == CIPHER_AES) return SectorMode::ChainedAes;
    if (cipher == CIPHER_BLOWFISH) return SectorMode::ChainedBlowfish;
  }
  return SectorMode::None;
}

int EncryptSectors(const KeyContext* context, uint8_t* data, uint64_t sectorNumber,
                   uint64_t count) {
  return Run<true>(context, data, sectorNumber, count);
}

int DecryptSectors(const KeyContext* context, uint8_t* data, uint64_t sectorNumber,
                   uint64_t count) {
  return Run<false>(context, data, sectorNumber, count);
}

int EncryptSectorBlocks(const KeyContext* context, uint8_t* blocks, uint64_t sectorNumber,
                        uint32_t firstBlock, uint32_t blockCount) {
  // firstBlock is checked first so that 32 - firstBlock cannot wrap. For example, firstBlock 31
  // with 2 blocks is refused, while firstBlock 32 with 0 blocks passes as an empty run.
  if (firstBlock > kAesBlocksPerSector || blockCount > kAesBlocksPerSector - firstBlock)
    return kSectorsNoMode;
  const uint32_t bytes = 16 * blockCount;
  switch (SectorModeFor(context->version, context->cipher)) {
    case SectorMode::Lrw128:
      // The index is the sector's first LRW block plus firstBlock: block 5 of sector 1 is 32 + 1 +
      // 5 = 38.
      return LrwEncrypt(context, blocks, sectorNumber * kAesBlocksPerSector + 1 + firstBlock, bytes,
                        kLrwWidthAes);
    case SectorMode::Lrw64:
      // Each 16-byte block spans two 8-byte Blowfish blocks, so the offset doubles: block 5 of
      // sector 1 starts at 64 + 1 + 10 = 75.
      return LrwEncrypt(context, blocks,
                        sectorNumber * kBlowfishBlocksPerSector + 1 + 2 * uint64_t{firstBlock},
                        bytes, kLrwWidthBlowfish);
    case SectorMode::Xts:
      return XtsEncryptBlocksOfUnit(context, blocks, sectorNumber, firstBlock, blockCount);
    // The chained modes cannot encrypt blocks on their own, so they fall through to kSectorsNoMode
    // and the data stay untouched.
    case SectorMode::ChainedAes:
    case SectorMode::ChainedBlowfish:
    case SectorMode::None:
      break;
  }
  return kSectorsNoMode;
}

}  // namespace vesp::crypto
