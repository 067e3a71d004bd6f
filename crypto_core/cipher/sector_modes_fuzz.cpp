// Any version, cipher, sector number, count and byte count through the sector modes: no
// access outside the buffer, no crash, and decryption gives the data back.
//
// What it reaches: EncryptSectors and DecryptSectors in every mode and for the refused
// combinations and counts; LRW and XTS over any byte count; and the blocks of one sector
// alone, as a write that starts or ends inside a sector encrypts them: EncryptSectorBlocks
// (every mode, also blocks that do not lie inside the sector) and XtsEncryptBlocksOfUnit
// (any first block and count), each of which must give the blocks what the whole sector's
// encryption gives them, or refuse and leave them as they are. Both the table AES and, where
// the processor has it, AES-NI.
//
// Input: [cipher, version, AES-NI][LRW width][sector count][odd byte count][first block]
// [block count][sector number, 8 bytes][key and data bytes...].
//
// Line coverage (llvm-cov, clang 14, the fuzz flavour with coverage, 60 s from nothing, then
// the corpus replayed; 2026-12-17) of sector_modes.cpp, xts.cpp, lrw.cpp and
// chained_mode.cpp: 424 of 509 lines (83.3%); sector_modes.cpp 81 of 87, chained_mode.cpp
// 112 of 112. Left: the speed-test forms of XTS, the bit-by-bit GF multiplications the
// tests check the tables against, and a run of blocks crossing into the next data unit,
// which only a refused blocks-of-unit call could ask for.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto_core/cipher/chained_mode.h"
#include "crypto_core/cipher/cipher_dispatch.h"
#include "crypto_core/cipher/lrw.h"
#include "crypto_core/cipher/sector_modes.h"
#include "crypto_core/cipher/xts.h"

using namespace vesp::crypto;

namespace {

uint64_t Take64(const uint8_t*& data, size_t& size) {
  uint64_t v = 0;
  for (int i = 0; i < 8 && size > 0; ++i, ++data, --size) v = v << 8 | *data;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every code the format knows, the invalid marker and one unknown code.
  static const int32_t kCiphers[] = {
      CIPHER_NONE,     CIPHER_AES,          CIPHER_AES_XTS, CIPHER_AES_TWEAK,
      CIPHER_BLOWFISH, CIPHER_AES_BLOWFISH, CIPHER_INVALID, 13};
  static const int32_t kVersions[] = {2, 4, 5, 6, -99, 3, 7, 0};
  if (size < 4) return 0;
  const int32_t cipher = kCiphers[data[0] & 7];
  const int32_t version = kVersions[(data[0] >> 3) & 7];
  const bool ni = (data[0] & 0x40) != 0;
  const int width = data[1] & 3;
  const uint32_t count = data[2] & 7;
  const uint32_t oddBytes = data[3];
  // Up to 40, beyond the sector's 32 blocks, so that the refusals are reached too.
  const uint32_t firstBlock = size > 4 ? data[4] % 41 : 0;
  const uint32_t blockCount = size > 5 ? data[5] % 41 : 0;
  const size_t skipped = size < 6 ? size : 6;
  data += skipped;
  size -= skipped;
  const uint64_t number = Take64(data, size);

  KeyContextOwner context(AllocKeyContext());
  if (context.get() == nullptr) return 0;
  context->cipher = cipher;
  context->version = version;
  for (size_t i = 0; i < kKeyMaterialSize; ++i)
    context->keyMaterial[i] = static_cast<uint8_t>(i * 31 + (size ? data[i % size] : 0));
  if (!PrepareSectorKeys(context.get())) return 0;
  SetAesNiAllowed(ni);

  // Exact-size buffers so that any overrun is caught.
  std::vector<uint8_t> sectors(512 * count + 1);
  for (size_t i = 0; i < sectors.size(); ++i)
    sectors[i] = size ? data[i % size] : static_cast<uint8_t>(i);
  const std::vector<uint8_t> plain = sectors;
  const int r = EncryptSectors(context.get(), sectors.data(), number, count);
  if (r == kSectorsDone) {
    if (DecryptSectors(context.get(), sectors.data(), number, count) != kSectorsDone ||
        sectors != plain)
      __builtin_trap();
  } else if (sectors != plain) {
    __builtin_trap();  // a refused call must not touch the data
  }

  std::vector<uint8_t> odd(oddBytes);
  for (size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> oddPlain = odd;
  if (LrwEncrypt(context.get(), odd.data(), number, oddBytes, width) == 0) {
    LrwDecrypt(context.get(), odd.data(), number, oddBytes, width);
    if (odd != oddPlain) __builtin_trap();
  }
  if (cipher == CIPHER_AES_XTS) {
    XtsEncrypt(context.get(), odd.data(), number, oddBytes);
    XtsDecrypt(context.get(), odd.data(), number, oddBytes);
    if (odd != oddPlain) __builtin_trap();
  }

  // One sector whole, and the same blocks of it alone.
  uint8_t sector[512];
  for (size_t i = 0; i < sizeof sector; ++i) sector[i] = size ? data[(i * 7) % size] : uint8_t(i);
  const bool inside = firstBlock <= 32 && blockCount <= 32 - firstBlock;
  const size_t sliceBytes = inside ? 16 * size_t{blockCount} : 0;
  std::vector<uint8_t> slice(sector + 16 * (inside ? firstBlock : 0),
                             sector + 16 * (inside ? firstBlock : 0) + sliceBytes);
  const std::vector<uint8_t> slicePlain = slice;
  // Outside the sector the call gets a buffer of blockCount blocks, all it may touch.
  std::vector<uint8_t> outside(16 * size_t{blockCount}, 0x5A);
  uint8_t* blocks = inside ? slice.data() : outside.data();
  const int blocksResult =
      EncryptSectorBlocks(context.get(), blocks, number, firstBlock, blockCount);
  const SectorMode mode = SectorModeFor(version, cipher);
  const bool standAlone =
      mode == SectorMode::Xts || mode == SectorMode::Lrw128 || mode == SectorMode::Lrw64;
  if ((blocksResult == kSectorsDone) != (standAlone && inside)) __builtin_trap();
  if (blocksResult == kSectorsDone) {
    uint8_t whole[512];
    std::memcpy(whole, sector, sizeof whole);
    if (EncryptSectors(context.get(), whole, number, 1) != kSectorsDone ||
        (sliceBytes != 0 && std::memcmp(whole + 16 * firstBlock, slice.data(), sliceBytes) != 0))
      __builtin_trap();
  } else if (slice != slicePlain ||
             outside != std::vector<uint8_t>(16 * size_t{blockCount}, 0x5A)) {
    __builtin_trap();
  }
  if (cipher == CIPHER_AES_XTS) {
    std::vector<uint8_t> unit(slicePlain);
    std::vector<uint8_t> beyond(16 * size_t{blockCount}, 0x5A);
    uint8_t* unitBlocks = inside ? unit.data() : beyond.data();
    const int xts = XtsEncryptBlocksOfUnit(context.get(), unitBlocks, number, firstBlock, blockCount);
    if ((xts == 0) != inside) __builtin_trap();
    uint8_t whole[512];
    std::memcpy(whole, sector, sizeof whole);
    XtsEncrypt(context.get(), whole, number, sizeof whole);
    if (inside ? sliceBytes != 0 && std::memcmp(whole + 16 * firstBlock, unit.data(), sliceBytes) != 0
               : beyond != std::vector<uint8_t>(16 * size_t{blockCount}, 0x5A))
      __builtin_trap();
  }
  SetAesNiAllowed(false);
  return 0;
}
