// The two parts of a slot's derived key that the slot operations use. The full
// derivation yields 256 bytes in 13 PBKDF2 blocks, but only block 13 (which holds the
// check bytes 254 and 255) and blocks 1-2 (the slot key, bytes 0-31) are ever read; the
// check comes first so a wrong password costs one block instead of thirteen.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesp::crypto {

// `password` is `length` bytes, no more than the opener lets through (it cuts a longer one
// to platform::kMaxPasswordBytes first); `length` may be 0.

// check[0] = dk[255], check[1] = dk[254]: the order the header stores them in.
void DeriveSlotCheck(const uint8_t* password, size_t length, const uint8_t salt[20],
                     uint8_t check[2]);

// dk[0..31].
void DeriveSlotKey(const uint8_t* password, size_t length, const uint8_t salt[20], uint8_t key[32]);

}  // namespace vesp::crypto
