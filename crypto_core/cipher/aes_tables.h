// AES S-boxes and round tables, computed at compile time from the field definition.
// Column words hold row 0 in the lowest byte, so the bytes of a word in memory are the
// column's bytes in order.
#pragma once

#include <array>
#include <cstdint>

namespace vesp::crypto::aes_tables {

constexpr uint8_t Xtime(uint8_t a) {
  return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
}
constexpr uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) r ^= a;
    a = Xtime(a);
    b >>= 1;
  }
  return r;
}
constexpr uint8_t Rotl8(uint8_t x, int n) {
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}
// Walks the field by powers of the generator 3: p runs through 3^k and q through 3^-k, so
// q is the inverse of p at every step; the affine map of the S-box is applied to q.
constexpr std::array<uint8_t, 256> MakeSbox() {
  std::array<uint8_t, 256> s{};
  uint8_t p = 1, q = 1;
  do {
    p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
    q = static_cast<uint8_t>(q ^ (q << 1));
    q = static_cast<uint8_t>(q ^ (q << 2));
    q = static_cast<uint8_t>(q ^ (q << 4));
    if (q & 0x80) q ^= 0x09;
    s[p] = static_cast<uint8_t>(q ^ Rotl8(q, 1) ^ Rotl8(q, 2) ^ Rotl8(q, 3) ^ Rotl8(q, 4) ^ 0x63);
  } while (p != 1);
  s[0] = 0x63;
  return s;
}
constexpr std::array<uint8_t, 256> MakeInverseSbox(const std::array<uint8_t, 256>& s) {
  std::array<uint8_t, 256> inv{};
  for (int x = 0; x < 256; ++x) inv[s[x]] = static_cast<uint8_t>(x);
  return inv;
}
constexpr uint32_t Word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return uint32_t{b0} | uint32_t{b1} << 8 | uint32_t{b2} << 16 | uint32_t{b3} << 24;
}
constexpr uint32_t Rotl32(uint32_t x, int n) { return n == 0 ? x : (x << n) | (x >> (32 - n)); }

using Table = std::array<std::array<uint32_t, 256>, 4>;

constexpr Table MakeEncryptTables(const std::array<uint8_t, 256>& s) {
  Table t{};
  for (int x = 0; x < 256; ++x) {
    const uint32_t w = Word(Mul(s[x], 2), s[x], s[x], Mul(s[x], 3));
    for (int k = 0; k < 4; ++k) t[k][x] = Rotl32(w, 8 * k);
  }
  return t;
}
constexpr Table MakeDecryptTables(const std::array<uint8_t, 256>& inv) {
  Table t{};
  for (int x = 0; x < 256; ++x) {
    const uint8_t v = inv[x];
    const uint32_t w = Word(Mul(v, 14), Mul(v, 9), Mul(v, 13), Mul(v, 11));
    for (int k = 0; k < 4; ++k) t[k][x] = Rotl32(w, 8 * k);
  }
  return t;
}
constexpr Table MakeLastRoundTables(const std::array<uint8_t, 256>& s) {
  Table t{};
  for (int x = 0; x < 256; ++x)
    for (int k = 0; k < 4; ++k) t[k][x] = uint32_t{s[x]} << (8 * k);
  return t;
}

inline constexpr std::array<uint8_t, 256> kSbox = MakeSbox();
inline constexpr std::array<uint8_t, 256> kInverseSbox = MakeInverseSbox(kSbox);

}  // namespace vesp::crypto::aes_tables
