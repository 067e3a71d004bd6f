/*
 * Overloads of the slot check and slot key derivation for a password given as a pointer and
 * length. Each derives only the needed PBKDF2 blocks into a stack buffer, which a ScopedWipe
 * clears on every exit.
 */
#include "crypto_core/format/slot_key_derivation.h"

#include <cstring>

#include "crypto_core/cipher/pbkdf2.h"
#include "platform/secure_memory.h"

namespace vesp::crypto {

void DeriveSlotCheck(const uint8_t* password, size_t length, const uint8_t salt[20],
                     uint8_t check[2]) {
  // dk bytes 240-255 are the first 16 bytes of block 13.
  uint8_t block[kPbkdf2BlockSize];
  const platform::ScopedWipe wipeBlock(block, sizeof block);
  DeriveHeaderKeyBlocks(password, length, salt, HeaderKeyBlockOfByte(255), 1, block);
  check[0] = block[HeaderKeyOffsetInBlock(255)];
  check[1] = block[HeaderKeyOffsetInBlock(254)];
}

void DeriveSlotKey(const uint8_t* password, size_t length, const uint8_t salt[20],
                   uint8_t key[32]) {
  uint8_t blocks[2 * kPbkdf2BlockSize];
  const platform::ScopedWipe wipeBlocks(blocks, sizeof blocks);
  DeriveHeaderKeyBlocks(password, length, salt, 1, 2, blocks);
  // Blocks 1 and 2 hold 40 bytes, of which only the first 32 form the key.
  std::memcpy(key, blocks, 32);
}

}  // namespace vesp::crypto
