/*
 * Encrypts and decrypts 512-byte sectors in place in the chained mode, for AES and Blowfish only.
 * Encryption first whitens the 128 little-endian words: each output word is its input word XOR the
 * two output words before it, and the two words before word 0 come from Seed. Each cipher block is
 * then XORed with the first two words of the previous enciphered block (block 0 with whitened
 * words 126 and 127) and enciphered. Decryption undoes the chaining from block 1 to the end, does
 * block 0 last, then unwhitens. ChainedEncryptSectors pairs Blowfish sectors so that their
 * independent chains share cipher calls.
 */
#include "crypto_core/cipher/chained_mode.h"

#include "crypto_core/cipher/cipher_dispatch.h"
#include "platform/byte_order.h"
#include "platform/secure_memory.h"

namespace vesp::crypto {

using vesp::platform::LoadLe32;
using vesp::platform::StoreLe32;

namespace {

// There are 128 words in each 512-byte sector.
constexpr int kWords = kSectorSize / 4;

// The seed's two words: o[-2] (high) and o[-1] (low) of (tweak words) + sector number,
// computed in 64 bits so that sectors beyond 2^32 get seeds of their own.
void Seed(const KeyContext* context, uint64_t sectorNumber, uint32_t& minus2, uint32_t& minus1) {
  // The first four tweak-key bytes, read little-endian, form the high word and the next four the
  // low word. Adding the sector number wraps modulo 2^64. Example: words 1 and 0xFFFFFFFF with
  // sector 1 give 0x0000000200000000, so minus2 = 2 and minus1 = 0.
  const uint64_t base =
      uint64_t{LoadLe32(context->tweakKey)} << 32 | LoadLe32(context->tweakKey + 4);
  const uint64_t seed = base + sectorNumber;
  minus2 = static_cast<uint32_t>(seed >> 32);
  minus1 = static_cast<uint32_t>(seed);
}

void Whiten(uint8_t* sector, uint32_t minus2, uint32_t minus1) {
  for (int i = 0; i < kWords; ++i) {
    // Output words feed the words after them, so the pass has to run upward from word 0.
    const uint32_t o = LoadLe32(sector + 4 * i) ^ minus1 ^ minus2;
    StoreLe32(sector + 4 * i, o);
    minus2 = minus1;
    minus1 = o;
  }
}

void Unwhiten(uint8_t* sector, uint32_t minus2, uint32_t minus1) {
  for (int i = 0; i < kWords; ++i) {
    // The stored, whitened word is kept as the chain value rather than the recovered one, because
    // encryption chained on output words.
    const uint32_t o = LoadLe32(sector + 4 * i);
    StoreLe32(sector + 4 * i, o ^ minus1 ^ minus2);
    minus2 = minus1;
    minus1 = o;
  }
}

bool Serves(int32_t cipher) { return cipher == CIPHER_AES || cipher == CIPHER_BLOWFISH; }

}  // namespace

int ChainedEncryptSector(const KeyContext* context, uint8_t sector[kSectorSize],
                         uint64_t sectorNumber) {
  const int32_t cipher = context->cipher;
  if (!Serves(cipher)) return -1;
  uint32_t minus2, minus1;
  Seed(context, sectorNumber, minus2, minus1);
  Whiten(sector, minus2, minus1);
  // The chain starts from the whitened last two words, read before block 0 is enciphered.
  // Decryption can only recover them after every later block, which is why it handles block 0
  // last.
  uint32_t c0 = LoadLe32(sector + 4 * 126), c1 = LoadLe32(sector + 4 * 127);
  const int size = CipherBlockSize(cipher);
  for (int offset = 0; offset < static_cast<int>(kSectorSize); offset += size) {
    uint8_t* block = sector + offset;
    StoreLe32(block, LoadLe32(block) ^ c0);
    StoreLe32(block + 4, LoadLe32(block + 4) ^ c1);
    // An AES block has four words but the chain carries only two, so words 2 and 3 are XORed with
    // the same pair as words 0 and 1.
    if (size == 16) {
      StoreLe32(block + 8, LoadLe32(block + 8) ^ c0);
      StoreLe32(block + 12, LoadLe32(block + 12) ^ c1);
    }
    EncryptCipherBlock(cipher, block, &context->blowfishSchedule, context->dataKeySchedule);
    // The next block is chained on the first two words of this block's ciphertext.
    c0 = LoadLe32(block);
    c1 = LoadLe32(block + 4);
  }
  // Clears the seed and chaining words before returning.
  minus2 = minus1 = c0 = c1 = 0;
  return 0;
}

namespace {

// Two Blowfish sectors whose chains are independent: the same steps as
// ChainedEncryptSector, with the block ciphers of both sectors interleaved.
void EncryptBlowfishPair(const KeyContext* context, uint8_t* a, uint64_t numberA, uint8_t* b,
                         uint64_t numberB) {
  uint32_t m2, m1;
  Seed(context, numberA, m2, m1);
  Whiten(a, m2, m1);
  Seed(context, numberB, m2, m1);
  Whiten(b, m2, m1);
  // Each sector's chain starts from its own whitened last two words, and the two chains never mix.
  uint32_t a0 = LoadLe32(a + 4 * 126), a1 = LoadLe32(a + 4 * 127);
  uint32_t b0 = LoadLe32(b + 4 * 126), b1 = LoadLe32(b + 4 * 127);
  // The steps are a fixed 8 bytes because this path is only taken for Blowfish, which has 64
  // blocks per sector.
  for (uint32_t offset = 0; offset < kSectorSize; offset += 8) {
    uint8_t* x = a + offset;
    uint8_t* y = b + offset;
    StoreLe32(x, LoadLe32(x) ^ a0);
    StoreLe32(x + 4, LoadLe32(x + 4) ^ a1);
    StoreLe32(y, LoadLe32(y) ^ b0);
    StoreLe32(y + 4, LoadLe32(y + 4) ^ b1);
    BlowfishEncryptTwoBlocks(x, y, &context->blowfishSchedule);
    a0 = LoadLe32(x);
    a1 = LoadLe32(x + 4);
    b0 = LoadLe32(y);
    b1 = LoadLe32(y + 4);
  }
  m2 = m1 = a0 = a1 = b0 = b1 = 0;
}

}  // namespace

int ChainedEncryptSectors(const KeyContext* context, uint8_t* data, uint64_t sectorNumber,
                          uint64_t count) {
  if (!Serves(context->cipher)) return -1;
  uint64_t i = 0;
  // Blowfish sectors go in pairs while two remain; any leftover sector, and every AES sector, goes
  // one at a time. Example: count 5 gives pairs (0,1) and (2,3), then sector 4 alone.
  if (context->cipher == CIPHER_BLOWFISH)
    for (; i + 2 <= count; i += 2)
      EncryptBlowfishPair(context, data + kSectorSize * i, sectorNumber + i,
                          data + kSectorSize * (i + 1), sectorNumber + i + 1);
  // The return values go unchecked because the cipher was already accepted above. A count of 0
  // does nothing and returns 0.
  for (; i < count; ++i) ChainedEncryptSector(context, data + kSectorSize * i, sectorNumber + i);
  return 0;
}

int ChainedDecryptSector(const KeyContext* context, uint8_t sector[kSectorSize],
                         uint64_t sectorNumber) {
  const int32_t cipher = context->cipher;
  if (!Serves(cipher)) return -1;
  const int size = CipherBlockSize(cipher);
  // Blocks 1 to the last: each is chained to the first two words of the block before it
  // as stored, which are read before that block is deciphered.
  uint32_t p0 = LoadLe32(sector), p1 = LoadLe32(sector + 4);
  for (int offset = size; offset < static_cast<int>(kSectorSize); offset += size) {
    uint8_t* block = sector + offset;
    // The ciphertext words are saved before the in-place decryption overwrites them, since they
    // chain the next block.
    const uint32_t r0 = LoadLe32(block), r1 = LoadLe32(block + 4);
    DecryptCipherBlock(cipher, block, &context->blowfishSchedule, context->dataKeySchedule);
    StoreLe32(block, LoadLe32(block) ^ p0);
    StoreLe32(block + 4, LoadLe32(block + 4) ^ p1);
    if (size == 16) {
      StoreLe32(block + 8, LoadLe32(block + 8) ^ p0);
      StoreLe32(block + 12, LoadLe32(block + 12) ^ p1);
    }
    p0 = r0;
    p1 = r1;
  }
  // Block 0 was chained to the whitened sector's last two words, now in the clear.
  const uint32_t c0 = LoadLe32(sector + 4 * 126), c1 = LoadLe32(sector + 4 * 127);
  // Only at this point does the last block hold whitened words 126 and 127 in the clear, and those
  // words chain block 0.
  DecryptCipherBlock(cipher, sector, &context->blowfishSchedule, context->dataKeySchedule);
  StoreLe32(sector, LoadLe32(sector) ^ c0);
  StoreLe32(sector + 4, LoadLe32(sector + 4) ^ c1);
  if (size == 16) {
    StoreLe32(sector + 8, LoadLe32(sector + 8) ^ c0);
    StoreLe32(sector + 12, LoadLe32(sector + 12) ^ c1);
  }
  uint32_t minus2, minus1;
  Seed(context, sectorNumber, minus2, minus1);
  // The seed is rebuilt from the same sector number, which has to match the one used to encrypt.
  Unwhiten(sector, minus2, minus1);
  p0 = p1 = minus2 = minus1 = 0;
  return 0;
}

}  // namespace vesp::crypto
