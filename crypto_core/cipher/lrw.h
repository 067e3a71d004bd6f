// LRW (the tweakable narrow-block mode of that name, big-endian bit order): 128-bit for
// AES in GF(2^128) mod x^128+x^7+x^2+x+1, 64-bit for Blowfish in GF(2^64) mod
// x^64+x^4+x^3+x+1, with the tweak T = K2 (x) I taken from precomputed tables.
#pragma once

#include <array>
#include <cstdint>

#include "crypto_core/cipher/key_context.h"

namespace vesp::crypto {

constexpr int kLrwWidthBlowfish = 1;  // 8-byte blocks, 64-bit table
constexpr int kLrwWidthAes = 2;       // 16-byte blocks, 128-bit table

// Table layout: entry v of group 2j is K2 (x) (v * x^(8(7-j))), of group 2j+1
// K2 (x) (v * x^(8(7-j)+4)); groups 2j and 2j+1 serve the low and high nibble of byte j of
// the big-endian block index.
inline uint8_t* LrwTable128(KeyContext* c) { return c->lrwTable; }
inline const uint8_t* LrwTable128(const KeyContext* c) { return c->lrwTable; }
inline uint8_t* LrwTable64(KeyContext* c) { return c->lrwTable + kLrwTable128Size; }
inline const uint8_t* LrwTable64(const KeyContext* c) { return c->lrwTable + kLrwTable128Size; }

// Builds the table of the context's cipher from tweakKey: 1 when built, -1 for a code other
// than 11 and 99. Building needs no memory of its own, so it never leaves a table unbuilt
// for a code it serves (the result 0 of a failed allocation cannot occur).
int BuildLrwTables(KeyContext* context);
void BuildLrwTable128(const uint8_t k2[16], uint8_t table[kLrwTable128Size]);
void BuildLrwTable64(const uint8_t k2[8], uint8_t table[kLrwTable64Size]);
// The same into the context's own table, from its tweakKey.
void BuildLrwTable128(KeyContext* context);
void BuildLrwTable64(KeyContext* context);

// T = K2 (x) index by table lookup.
void LrwMultiply128(uint64_t index, uint8_t out[16], const uint8_t* table);
void LrwMultiply64(uint64_t index, uint8_t out[8], const uint8_t* table);
std::array<uint8_t, 8> LrwIndexToBigEndian(uint64_t index);

// Field helpers in the bit-reflected representation (the first byte's highest bit is the
// coefficient of x^0): multiply by x, and reverse the bit order of a string.
void Gf128MulX(uint8_t element[16]);
void Gf64MulX(uint8_t element[8]);
void Reverse128Bits(uint8_t element[16]);
void Reverse64Bits(uint8_t element[8]);
// The field product a (x) b in the plain big-endian representation (slow, bit by bit).
void Gf128Multiply(const uint8_t a[16], const uint8_t b[16], uint8_t out[16]);
void Gf64Multiply(const uint8_t a[8], const uint8_t b[8], uint8_t out[8]);

// LRW over byteCount/16 blocks (width 2) or byteCount/8 blocks (width 1) from firstIndex,
// in place, with the context's cipher and data-key schedules. 0, or -1 (data unchanged) for
// another width or a cipher whose block size does not match it (AES needs 2, Blowfish 1).
int LrwEncrypt(const KeyContext* context, uint8_t* data, uint64_t firstIndex, uint32_t byteCount,
               int width);
int LrwDecrypt(const KeyContext* context, uint8_t* data, uint64_t firstIndex, uint32_t byteCount,
               int width);

}  // namespace vesp::crypto
