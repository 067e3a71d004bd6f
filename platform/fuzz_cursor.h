// Reads a fuzz target's input front to back as the bytes, little-endian words and short
// texts its script is made of. Past the end every read gives zero or nothing, so a short
// input is a script whose later steps take their defaults. For fuzz targets only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vesp::platform {

class FuzzCursor {
 public:
  FuzzCursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Four bytes, the first the lowest; read one after another, as the script lays them out.
  uint32_t Word() {
    uint32_t value = 0;
    for (int shift = 0; shift < 32; shift += 8) value |= static_cast<uint32_t>(Byte()) << shift;
    return value;
  }
  // A length byte (taken modulo max + 1), then that many bytes or what is left.
  std::string_view Text(size_t max) {
    size_t n = Byte() % (max + 1);
    if (n > size_ - pos_) n = size_ - pos_;
    std::string_view s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  bool Empty() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace vesp::platform
