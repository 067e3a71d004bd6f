/*
 * Turns file positions into sector numbers and runs the core's sector modes. DecryptAt and
 * EncryptAt share RunSectors, which starts from the layout's number for the first position and
 * works in chunks. EncryptBlocksAt goes straight to the block mode for a single sector.
 */
#include "raw_engine/container/sector_crypto.h"

#include "crypto_core/cipher/sector_modes.h"

namespace VespRawDetail {

namespace {

// Counts passed to the sector modes stay far below what their byte count can carry.
constexpr uint64_t kCipherChunkSectors = 2048;

bool RunSectors(const OpenedContainer& c, uint64_t position, uint8_t* data, uint64_t count,
                bool encrypt) {
  uint64_t number = c.layout.SectorNumberAt(position);
  while (count != 0) {
    // For count 5000, the chunks are 2048, 2048 and 904 sectors, numbered from n, n + 2048 and n +
    // 4096.
    const uint64_t n = count < kCipherChunkSectors ? count : kCipherChunkSectors;
    const int r = encrypt ? vesp::crypto::EncryptSectors(c.key.get(), data, number, n)
                          : vesp::crypto::DecryptSectors(c.key.get(), data, number, n);
    // Stops at the first chunk the core refuses and does not go on to later chunks.
    if (r != vesp::crypto::kSectorsDone) return false;
    data += n * kServedSectorBytes;
    number += n;
    count -= n;
  }
  return true;
}

}  // namespace

bool DecryptAt(const OpenedContainer& c, uint64_t position, uint8_t* data, uint64_t count) {
  return RunSectors(c, position, data, count, false);
}

bool EncryptAt(const OpenedContainer& c, uint64_t position, uint8_t* data, uint64_t count) {
  return RunSectors(c, position, data, count, true);
}

bool EncryptBlocksAt(const OpenedContainer& c, uint64_t position, uint32_t firstBlock,
                     uint32_t blockCount, uint8_t* blocks) {
  return vesp::crypto::EncryptSectorBlocks(c.key.get(), blocks, c.layout.SectorNumberAt(position),
                                           firstBlock, blockCount) == vesp::crypto::kSectorsDone;
}

}  // namespace VespRawDetail
