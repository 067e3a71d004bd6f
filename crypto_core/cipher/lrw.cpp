/*
 * Implements LRW sector encryption for AES (128-bit blocks) and Blowfish (64-bit blocks). A table
 * built from the tweak key holds, per nibble of the 64-bit block index, the XOR of the matching
 * powers K2 * x^k, so the tweak K2 (x) index is a XOR of at most 16 entries. Encryption starts
 * from one full product and then steps the tweak block by block, cheaply while only the low byte
 * of the index changes. AES work goes either to the AES-NI kernel or, in runs of one sector, to
 * the whitened cipher dispatch; Blowfish whitens and enciphers block by block.
 */
#include "crypto_core/cipher/lrw.h"

#include <cstring>

#include "crypto_core/cipher/aes_ni.h"
#include "crypto_core/cipher/cipher_dispatch.h"
#include "platform/byte_order.h"
#include "platform/secure_memory.h"

namespace vesp::crypto {

using vesp::platform::LoadBe64;
using vesp::platform::LoadNative64;
using vesp::platform::StoreBe64;
using vesp::platform::StoreNative64;

namespace {

// A GF(2^128) element in the plain representation: the 16 big-endian bytes as (hi, lo).
struct Element128 {
  uint64_t hi, lo;
};

// Doubling in the plain representation: shift the 128 bits left and, when the top bit falls out,
// fold it back as 0x87 into the low byte.
inline Element128 MulX128(Element128 e) {
  const bool carry = (e.hi >> 63) != 0;
  Element128 r{(e.hi << 1) | (e.lo >> 63), e.lo << 1};
  if (carry) r.lo ^= 0x87;  // x^128 = x^7 + x^2 + x + 1
  return r;
}

inline uint64_t MulX64(uint64_t e) {
  const bool carry = (e >> 63) != 0;
  e <<= 1;
  if (carry) e ^= 0x1B;  // x^64 = x^4 + x^3 + x + 1
  return e;
}

// Swaps nibbles, then bit pairs, then single bits; for example 0x01 becomes 0x10, then 0x40, then
// 0x80.
inline uint8_t ReverseByte(uint8_t b) {
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  b = static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
  return b;
}

// Reverses the bit order of the whole N-byte element: bytes swap ends and each byte is
// bit-reversed; both callers use an even N, so no middle byte is left over.
template <size_t N>
void ReverseBits(uint8_t* e) {
  for (size_t i = 0; i < N / 2; ++i) {
    const uint8_t a = ReverseByte(e[i]);
    e[i] = ReverseByte(e[N - 1 - i]);
    e[N - 1 - i] = a;
  }
}

// Doubling in the bit-reflected representation is a right shift across the bytes; the bit falling
// off the last byte feeds back into byte 0 as 0xE1 or 0xD8, which are 0x87 and 0x1B bit-reversed.
template <size_t N>
void ReflectedMulX(uint8_t* e, uint8_t feedback) {
  const bool carry = (e[N - 1] & 1) != 0;
  for (size_t i = N - 1; i > 0; --i) e[i] = static_cast<uint8_t>(e[i] >> 1 | e[i - 1] << 7);
  e[0] >>= 1;
  if (carry) e[0] ^= feedback;
}

// Table entry offsets: group g serves one nibble of the big-endian index (see lrw.h).
constexpr size_t Entry128(int group, int v) { return (static_cast<size_t>(group) * 16 + v) * 16; }
constexpr size_t Entry64(int group, int v) { return (static_cast<size_t>(group) * 16 + v) * 8; }

// XOR of the table entries for the set nibbles of index (entry 0 of every group is zero).
inline void Multiply128(uint64_t index, const uint8_t* table, uint64_t& hi, uint64_t& lo) {
  hi = lo = 0;
  for (int j = 7; j >= 0 && index != 0; --j, index >>= 8) {
    const int byte = static_cast<int>(index & 0xFF);
    const uint8_t* a = table + Entry128(2 * j, byte & 15);
    const uint8_t* b = table + Entry128(2 * j + 1, byte >> 4);
    hi ^= LoadNative64(a) ^ LoadNative64(b);
    lo ^= LoadNative64(a + 8) ^ LoadNative64(b + 8);
  }
}

inline uint64_t Multiply64(uint64_t index, const uint8_t* table) {
  uint64_t t = 0;
  for (int j = 7; j >= 0 && index != 0; --j, index >>= 8) {
    const int byte = static_cast<int>(index & 0xFF);
    t ^= LoadNative64(table + Entry64(2 * j, byte & 15)) ^
         LoadNative64(table + Entry64(2 * j + 1, byte >> 4));
  }
  return t;
}

// 32 blocks of 16 bytes make one 512-byte sector per call.
constexpr uint32_t kRun128 = 32;  // blocks per whitened cipher call: one sector

// block = E(block ^ T) ^ T over count blocks from index, T = K2 (x) index, the index
// counting up by 1 per block. Consecutive tweaks differ by K2 (x) (I ^ (I+1)); while the
// carry stays in the low byte that costs two lookups, else a full product.
inline void NextTweak128(uint64_t& index, const uint8_t* table, uint64_t& hi, uint64_t& lo) {
  // Multiplication distributes over XOR, so T(I+1) = T(I) ^ K2 (x) (I ^ (I+1)). From index 3 the
  // change is 3 ^ 4 = 7: group 14 entry 7 and group 15 entry 0. From index 255 the change is
  // 0x1FF, which needs the full product.
  const uint64_t change = index ^ (index + 1);
  ++index;
  if (change < 256) {
    const uint8_t* a = table + Entry128(14, static_cast<int>(change & 15));
    const uint8_t* b = table + Entry128(15, static_cast<int>(change >> 4));
    hi ^= LoadNative64(a) ^ LoadNative64(b);
    lo ^= LoadNative64(a + 8) ^ LoadNative64(b + 8);
  } else {
    uint64_t dh, dl;
    Multiply128(change, table, dh, dl);
    hi ^= dh;
    lo ^= dl;
  }
}

inline void NextTweak64(uint64_t& index, const uint8_t* table, uint64_t& t) {
  const uint64_t change = index ^ (index + 1);
  ++index;
  if (change < 256)
    t ^= LoadNative64(table + Entry64(14, static_cast<int>(change & 15))) ^
         LoadNative64(table + Entry64(15, static_cast<int>(change >> 4)));
  else
    t ^= Multiply64(change, table);
}

template <bool Encrypt>
void Lrw128(const KeyContext* context, uint8_t* data, uint64_t index, uint32_t count) {
  // The AES-NI kernel receives the table and the first index and handles all count blocks itself,
  // so the buffered loop below runs only on the table path.
  const uint8_t* table = LrwTable128(context);
  if (AesNiAllowed()) {
    if (Encrypt)
      AesNiLrwEncrypt(&context->dataKeySchedule[0], table, data, index, count);
    else
      AesNiLrwDecrypt(&context->dataKeySchedule[1], table, data, index, count);
    return;
  }
  // One 16-byte tweak per block of the current run; the buffer holds tweak values derived from the
  // key, so it is wiped at the end.
  alignas(16) uint8_t tweaks[kRun128 * 16];
  uint64_t hi, lo;
  // Only the first tweak costs a full product; every later one is stepped from its predecessor.
  Multiply128(index, table, hi, lo);
  while (count != 0) {
    const uint32_t run = count < kRun128 ? count : kRun128;
    for (uint32_t i = 0; i < run; ++i) {
      StoreNative64(tweaks + 16 * i, hi);
      StoreNative64(tweaks + 16 * i + 8, lo);
      NextTweak128(index, table, hi, lo);
    }
    // The dispatch picks the cipher from context->cipher and is handed both AES schedules; each
    // block is XORed with its tweak before and after the cipher.
    if (Encrypt)
      EncryptCipherBlocksWhitened(context->cipher, data, tweaks, &context->blowfishSchedule,
                                  context->dataKeySchedule, run);
    else
      DecryptCipherBlocksWhitened(context->cipher, data, tweaks, &context->blowfishSchedule,
                                  context->dataKeySchedule, run);
    data += 16 * run;
    count -= run;
  }
  platform::SecureWipe(tweaks, sizeof tweaks);
}

template <bool Encrypt>
void Lrw64(const KeyContext* context, uint8_t* data, uint64_t index, uint32_t count) {
  // Blowfish blocks are 8 bytes, so one 64-bit word serves as the tweak and each block is whitened
  // in place around the cipher call without a tweak buffer.
  const uint8_t* table = LrwTable64(context);
  const BlowfishSchedule* schedule = &context->blowfishSchedule;
  uint64_t t = Multiply64(index, table);
  for (uint32_t i = 0; i < count; ++i, data += 8) {
    StoreNative64(data, LoadNative64(data) ^ t);
    if (Encrypt)
      BlowfishEncryptBlock(data, schedule);
    else
      BlowfishDecryptBlock(data, schedule);
    StoreNative64(data, LoadNative64(data) ^ t);
    NextTweak64(index, table, t);
  }
  t = 0;
}

}  // namespace

// These work on bit-reflected elements, unlike the plain (hi, lo) helpers above; the Reverse
// functions convert between the two forms.
void Gf128MulX(uint8_t element[16]) { ReflectedMulX<16>(element, 0xE1); }
void Gf64MulX(uint8_t element[8]) { ReflectedMulX<8>(element, 0xD8); }
void Reverse128Bits(uint8_t element[16]) { ReverseBits<16>(element); }
void Reverse64Bits(uint8_t element[8]) { ReverseBits<8>(element); }

// Shift-and-add: for each bit i of b, starting from its least significant bit, XOR in a * x^i,
// with x doubled after every bit; bits 0-63 come from the low word.
void Gf128Multiply(const uint8_t a[16], const uint8_t b[16], uint8_t out[16]) {
  Element128 x{LoadBe64(a), LoadBe64(a + 8)};
  const uint64_t bhi = LoadBe64(b), blo = LoadBe64(b + 8);
  Element128 r{0, 0};
  for (int i = 0; i < 128; ++i) {
    const bool bit = i < 64 ? ((blo >> i) & 1) : ((bhi >> (i - 64)) & 1);
    if (bit) r.hi ^= x.hi, r.lo ^= x.lo;
    x = MulX128(x);
  }
  StoreBe64(out, r.hi);
  StoreBe64(out + 8, r.lo);
}

void Gf64Multiply(const uint8_t a[8], const uint8_t b[8], uint8_t out[8]) {
  uint64_t x = LoadBe64(a), r = 0;
  const uint64_t bv = LoadBe64(b);
  for (int i = 0; i < 64; ++i) {
    if ((bv >> i) & 1) r ^= x;
    x = MulX64(x);
  }
  StoreBe64(out, r);
}

// Built straight from the definition: the 64 powers K2 * x^k (k < 64, as the index has
// 64 bits) are formed by repeated doubling, and each entry is the XOR of the powers its
// nibble selects. No memory is needed beyond the table itself.
void BuildLrwTable128(const uint8_t k2[16], uint8_t table[kLrwTable128Size]) {
  Element128 powers[64];
  powers[0] = {LoadBe64(k2), LoadBe64(k2 + 8)};
  for (int k = 1; k < 64; ++k) powers[k] = MulX128(powers[k - 1]);
  for (int j = 0; j < 8; ++j) {
    for (int half = 0; half < 2; ++half) {
      const int base = 8 * (7 - j) + 4 * half;
      for (int v = 0; v < 16; ++v) {
        Element128 e{0, 0};
        for (int bit = 0; bit < 4; ++bit)
          if ((v >> bit) & 1) e.hi ^= powers[base + bit].hi, e.lo ^= powers[base + bit].lo;
        uint8_t* entry = table + Entry128(2 * j + half, v);
        StoreBe64(entry, e.hi);
        StoreBe64(entry + 8, e.lo);
      }
    }
  }
  platform::SecureWipe(powers, sizeof powers);
}

void BuildLrwTable64(const uint8_t k2[8], uint8_t table[kLrwTable64Size]) {
  uint64_t powers[64];
  powers[0] = LoadBe64(k2);
  for (int k = 1; k < 64; ++k) powers[k] = MulX64(powers[k - 1]);
  for (int j = 0; j < 8; ++j) {
    for (int half = 0; half < 2; ++half) {
      const int base = 8 * (7 - j) + 4 * half;
      for (int v = 0; v < 16; ++v) {
        uint64_t e = 0;
        for (int bit = 0; bit < 4; ++bit)
          if ((v >> bit) & 1) e ^= powers[base + bit];
        StoreBe64(table + Entry64(2 * j + half, v), e);
      }
    }
  }
  platform::SecureWipe(powers, sizeof powers);
}

void BuildLrwTable128(KeyContext* context) {
  BuildLrwTable128(context->tweakKey, LrwTable128(context));
}
void BuildLrwTable64(KeyContext* context) {
  BuildLrwTable64(context->tweakKey, LrwTable64(context));
}

// Returns 1 after building the table the cipher uses and -1 for any other cipher code, including
// CIPHER_AES_XTS, for which no table is built.
int BuildLrwTables(KeyContext* context) {
  if (context->cipher == CIPHER_AES) {
    BuildLrwTable128(context);
    return 1;
  }
  if (context->cipher == CIPHER_BLOWFISH) {
    BuildLrwTable64(context);
    return 1;
  }
  return -1;
}

std::array<uint8_t, 8> LrwIndexToBigEndian(uint64_t index) {
  std::array<uint8_t, 8> out;
  StoreBe64(out.data(), index);
  return out;
}

// Writes the product in big-endian byte order, the layout of the table entries.
void LrwMultiply128(uint64_t index, uint8_t out[16], const uint8_t* table) {
  uint64_t hi, lo;
  Multiply128(index, table, hi, lo);
  StoreNative64(out, hi);
  StoreNative64(out + 8, lo);
}

void LrwMultiply64(uint64_t index, uint8_t out[8], const uint8_t* table) {
  StoreNative64(out, Multiply64(index, table));
}

namespace {

// The table width must match the cipher's block size: AES on the 128-bit table, Blowfish
// on the 64-bit one. Anything else would encipher past the block or not at all.
bool WidthFits(const KeyContext* context, int width) {
  if (width == kLrwWidthAes)
    return context->cipher == CIPHER_AES || context->cipher == CIPHER_AES_XTS;
  if (width == kLrwWidthBlowfish) return context->cipher == CIPHER_BLOWFISH;
  return false;
}

}  // namespace

// byteCount is cut down to whole blocks: 520 bytes at the AES width give 32 blocks and leave the
// last 8 bytes unchanged. A width mismatch returns -1 before any data is touched.
int LrwEncrypt(const KeyContext* context, uint8_t* data, uint64_t firstIndex, uint32_t byteCount,
               int width) {
  if (!WidthFits(context, width)) return -1;
  if (width == kLrwWidthAes)
    Lrw128<true>(context, data, firstIndex, byteCount / 16);
  else
    Lrw64<true>(context, data, firstIndex, byteCount / 8);
  return 0;
}

int LrwDecrypt(const KeyContext* context, uint8_t* data, uint64_t firstIndex, uint32_t byteCount,
               int width) {
  if (!WidthFits(context, width)) return -1;
  if (width == kLrwWidthAes)
    Lrw128<false>(context, data, firstIndex, byteCount / 16);
  else
    Lrw64<false>(context, data, firstIndex, byteCount / 8);
  return 0;
}

}  // namespace vesp::crypto
