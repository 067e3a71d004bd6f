/*
 * Converts record path fields between UTF-8 text and the fixed 520-byte UTF-16LE field with iconv.
 * A path that does not convert or does not fit is refused, never truncated.
 */
#include "driver_engine/protocol/record_path.h"

#include <iconv.h>

#include <cstring>
#include <vector>

namespace vesp::driver::protocol {
namespace {

// Converts with the C library's converter; nullopt on any invalid sequence.
std::optional<std::string> Convert(const char* to, const char* from, const char* input,
                                   size_t length) {
  iconv_t converter = iconv_open(to, from);
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Twice the input plus 8 bytes is enough in both directions: a UTF-8 byte becomes at most two
  // UTF-16 bytes, and two UTF-16 bytes become at most three UTF-8 bytes.
  std::vector<char> output(length * 2 + 8);
  char* in = const_cast<char*>(input);
  size_t inLeft = length;
  char* out = output.data();
  size_t outLeft = output.size();
  size_t result = iconv(converter, &in, &inLeft, &out, &outLeft);
  iconv_close(converter);
  // A partial conversion also fails, so a truncated multibyte sequence at the end is refused.
  if (result == static_cast<size_t>(-1) || inLeft != 0) return std::nullopt;
  return std::string(output.data(), output.size() - outLeft);
}

}  // namespace

bool EncodeRecordPath(std::string_view utf8, uint8_t (&field)[kPathBytes]) {
  std::memset(field, 0, kPathBytes);
  // An embedded NUL would end the path early when it is decoded, so it is refused; the field is
  // already zeroed.
  if (utf8.find('\0') != std::string_view::npos) return false;
  if (utf8.empty()) return true;
  std::optional<std::string> wide = Convert("UTF-16LE", "UTF-8", utf8.data(), utf8.size());
  // The extra 2 bytes are the terminator, which leaves at most 518 bytes, or 259 UTF-16 units, of
  // text.
  if (!wide || wide->size() + 2 > kPathBytes) return false;
  std::memcpy(field, wide->data(), wide->size());
  return true;
}

std::optional<std::string> DecodeRecordPath(const uint8_t (&field)[kPathBytes]) {
  size_t units = 0;
  while (units < kPathChars && (field[2 * units] != 0 || field[2 * units + 1] != 0)) ++units;
  // No terminator among all 260 units means the field holds no path.
  if (units == kPathChars) return std::nullopt;
  if (units == 0) return std::string();
  return Convert("UTF-8", "UTF-16LE", reinterpret_cast<const char*>(field), units * 2);
}

}  // namespace vesp::driver::protocol
