/*
 * Derives a slot's two-byte password check from PBKDF2 block 13 and its 32-byte key from blocks
 * 1-2. The password is held in a PasswordCopy whose buffer wipes itself, and each derived block is
 * wiped when it goes out of scope.
 */
#include "format/slot_key.h"

#include <cstring>

#include "cipher/pbkdf2.h"

namespace vesp::crypto {

PasswordCopy::PasswordCopy(const char* password) {
    if (password == nullptr) return;
    // A null password leaves length 0; otherwise at most 100 bytes are taken, so the zeroed 101st
    // byte remains a terminator.
    length_ = strnlen(password, 100);
    std::memcpy(bytes_.data(), password, length_);
}

void DeriveSlotCheck(const PasswordCopy& password, const uint8_t salt[20], uint8_t check[2]) {
    // dk bytes 240-255 are the first 16 bytes of block 13.
    WipedBytes<kPbkdf2BlockSize> block;
    DeriveHeaderKeyBlocks(password.data(), password.size(), salt, HeaderKeyBlockOfByte(255), 1, block.data());
    // Because block 13 starts at dk byte 240, byte 255 sits at offset 15.
    check[0] = block[HeaderKeyOffsetInBlock(255)];
    check[1] = block[HeaderKeyOffsetInBlock(254)];
}

void DeriveSlotKey(const PasswordCopy& password, const uint8_t salt[20], uint8_t key[32]) {
    WipedBytes<2 * kPbkdf2BlockSize> blocks;
    DeriveHeaderKeyBlocks(password.data(), password.size(), salt, 1, 2, blocks.data());
    std::memcpy(key, blocks.data(), 32);
}

}  // namespace vesp::crypto
