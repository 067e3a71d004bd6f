// Big-endian fields of the container format are read and written through these helpers,
// never by casting a buffer. The 32- and 64-bit ones come with the ciphers.
#pragma once

#include <cstdint>

#include "cipher/byte_order.h"

namespace vesp::crypto {

inline uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void StoreBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace vesp::crypto
