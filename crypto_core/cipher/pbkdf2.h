// PBKDF2 (RFC 8018) with HMAC-SHA1: the container's password-to-key derivation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto_core/cipher/sha1.h"

namespace vesp::crypto {

constexpr uint32_t kHeaderKeyIterations = 1000;
constexpr size_t kHeaderSaltSize = 20;
constexpr size_t kHeaderKeySize = 256;
constexpr size_t kPbkdf2BlockSize = kSha1DigestSize;

// One 20-byte output block T_i (blockIndex counted from 1) with the format's 1000 iterations.
void Pbkdf2Block(const uint8_t* password, size_t passwordLength,
                 const uint8_t salt[kHeaderSaltSize], uint32_t blockIndex,
                 uint8_t out[kPbkdf2BlockSize]);

// The same with any salt length and iteration count (iterations >= 1); for checks against
// published vectors, which use other parameters.
void Pbkdf2BlockWithIterations(const uint8_t* password, size_t passwordLength, const uint8_t* salt,
                               size_t saltLength, uint32_t blockIndex, uint32_t iterations,
                               uint8_t out[kPbkdf2BlockSize]);

// The full derivation: outLength bytes (256 at every call of this system) with 1000
// iterations. The last block is cut to the length asked for.
void DeriveHeaderKey(const uint8_t* password, size_t passwordLength,
                     const uint8_t salt[kHeaderSaltSize], uint8_t* out, size_t outLength);

// Derives only chosen output blocks of the same derivation, with the same bytes as
// DeriveHeaderKey at those positions.
//   firstBlock  index of the first block wanted, counted from 1 (block i holds derived-key
//               bytes 20*(i-1) .. 20*i-1)
//   blockCount  how many consecutive blocks; out receives 20 * blockCount bytes
// A key-slot try uses it to reject a wrong password cheaply: the check bytes dk[254] and
// dk[255] lie in block 13 (its bytes 14 and 15), so one block (1/13 of the work) decides;
// only when the check matches are blocks 1 and 2 (dk[0..39], holding the slot key dk[0..31])
// derived. Returns false (and writes nothing) for firstBlock 0 or blockCount 0.
bool DeriveHeaderKeyBlocks(const uint8_t* password, size_t passwordLength,
                           const uint8_t salt[kHeaderSaltSize], uint32_t firstBlock,
                           uint32_t blockCount, uint8_t* out);

// Index of the block and offset inside it that hold derived-key byte n.
constexpr uint32_t HeaderKeyBlockOfByte(size_t n) { return static_cast<uint32_t>(n / 20 + 1); }
constexpr size_t HeaderKeyOffsetInBlock(size_t n) { return n % 20; }

}  // namespace vesp::crypto
