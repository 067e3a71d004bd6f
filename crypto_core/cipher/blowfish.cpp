/*
 * Implements Blowfish's key schedule and block operations. A schedule starts from fixed initial
 * values and has the key XORed into its 18 P words. It is then rebuilt by encrypting a running
 * pair of halves again and again with the very schedule being filled. The block functions differ
 * only in the byte order of their halves. Decryption uses the P words in reverse order, and the
 * two-block form interleaves two independent blocks.
 */
#include "crypto_core/cipher/blowfish.h"

#include <cstring>

#include "platform/byte_order.h"

namespace vesp::crypto {

using vesp::platform::LoadBe32;
using vesp::platform::LoadLe32;
using vesp::platform::StoreBe32;
using vesp::platform::StoreLe32;

namespace {

// Holds 18 P words followed by four 256-word S-boxes (1042 words in all), copied whole into every
// new schedule.
constexpr uint32_t kInitialValues[18 + 4 * 256] = {
#include "crypto_core/cipher/blowfish_init.inc"
};

// The top byte of x indexes s[0] and the low byte s[3]; the additions wrap modulo 2^32.
inline uint32_t F(const BlowfishSchedule* s, uint32_t x) {
  return ((s->s[0][x >> 24] + s->s[1][(x >> 16) & 0xFF]) ^ s->s[2][(x >> 8) & 0xFF]) +
         s->s[3][x & 0xFF];
}

inline void EncryptHalves(const BlowfishSchedule* s, uint32_t& left, uint32_t& right) {
  uint32_t l = left, r = right;
#pragma GCC unroll 8
  // Each iteration does two rounds, so p[0..15] drive sixteen rounds. The final assignments undo
  // the last swap and whiten with p[17] and p[16].
  for (int i = 0; i < 16; i += 2) {
    l ^= s->p[i];
    r ^= F(s, l);
    r ^= s->p[i + 1];
    l ^= F(s, r);
  }
  left = r ^ s->p[17];
  right = l ^ s->p[16];
}

inline void DecryptHalves(const BlowfishSchedule* s, uint32_t& left, uint32_t& right) {
  uint32_t l = left, r = right;
#pragma GCC unroll 8
  // Runs the same rounds with P reversed: i takes 17, 15, …, 3, which uses p[17] down to p[2], and
  // p[1] and p[0] close.
  for (int i = 17; i > 1; i -= 2) {
    l ^= s->p[i];
    r ^= F(s, l);
    r ^= s->p[i - 1];
    l ^= F(s, r);
  }
  left = r ^ s->p[0];
  right = l ^ s->p[1];
}

// The two blocks share no data, so the lookups of one can proceed while the other waits on its
// own.
inline void EncryptTwoHalves(const BlowfishSchedule* s, uint32_t& left0, uint32_t& right0,
                             uint32_t& left1, uint32_t& right1) {
  uint32_t l0 = left0, r0 = right0, l1 = left1, r1 = right1;
#pragma GCC unroll 8
  for (int i = 0; i < 16; i += 2) {
    l0 ^= s->p[i];
    l1 ^= s->p[i];
    r0 ^= F(s, l0);
    r1 ^= F(s, l1);
    r0 ^= s->p[i + 1];
    r1 ^= s->p[i + 1];
    l0 ^= F(s, r0);
    l1 ^= F(s, r1);
  }
  left0 = r0 ^ s->p[17];
  right0 = l0 ^ s->p[16];
  left1 = r1 ^ s->p[17];
  right1 = l1 ^ s->p[16];
}

}  // namespace

void BlowfishEncryptTwoBlocks(uint8_t first[kBlowfishBlockSize], uint8_t second[kBlowfishBlockSize],
                              const BlowfishSchedule* schedule) {
  uint32_t l0 = LoadLe32(first), r0 = LoadLe32(first + 4);
  uint32_t l1 = LoadLe32(second), r1 = LoadLe32(second + 4);
  EncryptTwoHalves(schedule, l0, r0, l1, r1);
  StoreLe32(first, l0);
  StoreLe32(first + 4, r0);
  StoreLe32(second, l1);
  StoreLe32(second + 4, r1);
}

void BlowfishSetKeyBytes(BlowfishSchedule* schedule, const uint8_t* key, size_t length) {
  // A key longer than 56 bytes counts only with its first 56.
  if (length > kBlowfishMaxKeySize) length = kBlowfishMaxKeySize;
  std::memcpy(schedule->p, kInitialValues, sizeof schedule->p);
  std::memcpy(schedule->s, kInitialValues + 18, sizeof schedule->s);
  // 18 words of the key taken in a cycle, byte by byte.
  if (length != 0) {
    size_t next = 0;
    for (int i = 0; i < 18; ++i) {
      uint32_t word = 0;
      for (int b = 0; b < 4; ++b) {
        // Bytes go in most significant first and wrap around the key. With a 3-byte key k0 k1 k2,
        // the first word is k0 k1 k2 k0 and the second word starts at k1.
        word = word << 8 | key[next];
        next = next + 1 == length ? 0 : next + 1;
      }
      schedule->p[i] ^= word;
    }
  }
  // l and r are never reset, so each encryption starts from the previous output. This takes 9
  // encryptions for P and then 512 for the S-boxes, and each one already uses the entries written
  // before it.
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    EncryptHalves(schedule, l, r);
    schedule->p[i] = l;
    schedule->p[i + 1] = r;
  }
  for (int box = 0; box < 4; ++box) {
    for (int i = 0; i < 256; i += 2) {
      EncryptHalves(schedule, l, r);
      schedule->s[box][i] = l;
      schedule->s[box][i + 1] = r;
    }
  }
}

void BlowfishSetKey(BlowfishSchedule* schedule, const uint8_t key[kBlowfishKeySize]) {
  BlowfishSetKeyBytes(schedule, key, kBlowfishKeySize);
}

// Bytes 0..3 form the left half, read little-endian.
void BlowfishEncryptBlock(uint8_t block[kBlowfishBlockSize], const BlowfishSchedule* schedule) {
  uint32_t l = LoadLe32(block), r = LoadLe32(block + 4);
  EncryptHalves(schedule, l, r);
  StoreLe32(block, l);
  StoreLe32(block + 4, r);
}

void BlowfishDecryptBlock(uint8_t block[kBlowfishBlockSize], const BlowfishSchedule* schedule) {
  uint32_t l = LoadLe32(block), r = LoadLe32(block + 4);
  DecryptHalves(schedule, l, r);
  StoreLe32(block, l);
  StoreLe32(block + 4, r);
}

void BlowfishEncryptBlockBe(uint8_t block[kBlowfishBlockSize], const BlowfishSchedule* schedule) {
  uint32_t l = LoadBe32(block), r = LoadBe32(block + 4);
  EncryptHalves(schedule, l, r);
  StoreBe32(block, l);
  StoreBe32(block + 4, r);
}

void BlowfishDecryptBlockBe(uint8_t block[kBlowfishBlockSize], const BlowfishSchedule* schedule) {
  uint32_t l = LoadBe32(block), r = LoadBe32(block + 4);
  DecryptHalves(schedule, l, r);
  StoreBe32(block, l);
  StoreBe32(block + 4, r);
}

}  // namespace vesp::crypto
