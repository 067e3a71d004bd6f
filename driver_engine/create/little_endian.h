// Little-endian fields of the FAT records, stored byte by byte.
#pragma once

#include <cstdint>

namespace vesp::creation {

inline void StoreLe16(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

inline void StoreLe32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t LoadLe16(const uint8_t* in) { return in[0] | (uint32_t{in[1]} << 8); }

inline uint32_t LoadLe32(const uint8_t* in) {
    return in[0] | (uint32_t{in[1]} << 8) | (uint32_t{in[2]} << 16) | (uint32_t{in[3]} << 24);
}

}  // namespace vesp::creation
