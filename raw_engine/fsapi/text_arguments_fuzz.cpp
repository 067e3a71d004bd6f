// The 8-bit and 16-bit texts callers pass to the exports: TextArgument's conversion of a
// UTF-8 (...A) or UTF-16 (...W) argument and the UTF-8 <-> UTF-16 conversions under it.
//
// What it reaches: every branch of Utf8ToUtf16 (each sequence length, overlong forms,
// surrogates, code points past U+10FFFF, cut and stray continuation bytes) and of
// Utf16ToUtf8 (pairs, lone and reversed surrogates), and both TextArgument forms. The
// C library's iconv is the judge: a text converts exactly when iconv converts it, to the
// same units, and what converted converts back to the bytes it came from.
#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/utf16.h"
#include "raw_engine/fsapi/text_arguments.h"

namespace {

// What iconv makes of `in` (UTF-8 into UTF-16LE, or back), or nullopt when it refuses it.
std::optional<std::string> Iconv(bool fromUtf8, std::string_view in) {
  static const iconv_t handles[2] = {iconv_open("UTF-16LE", "UTF-8"),
                                     iconv_open("UTF-8", "UTF-16LE")};
  const iconv_t handle = handles[fromUtf8 ? 0 : 1];
  if (handle == iconv_t(-1)) __builtin_trap();
  iconv(handle, nullptr, nullptr, nullptr, nullptr);
  std::string out(in.size() * 4 + 16, '\0');
  char* inPtr = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  if (iconv(handle, &inPtr, &inLeft, &outPtr, &outLeft) == size_t(-1) || inLeft != 0)
    return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

std::string UnitsAsBytes(std::u16string_view units) {
  std::string bytes;
  for (char16_t u : units) {
    bytes.push_back(char(u & 0xFF));
    bytes.push_back(char(u >> 8));
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vesp::platform::Utf16ToUtf8;
  using vesp::platform::Utf8ToUtf16;
  if (size > 4096) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The bytes as UTF-8.
  const auto wide = Utf8ToUtf16(bytes);
  const auto judged = Iconv(true, bytes);
  if (wide.has_value() != judged.has_value()) __builtin_trap();
  if (wide) {
    if (UnitsAsBytes(*wide) != *judged) __builtin_trap();
    const auto back = Utf16ToUtf8(*wide);
    if (!back || *back != bytes) __builtin_trap();
  }
  // ...and as an ...A argument, which ends at its first zero.
  const std::string narrow(bytes);
  std::u16string argument;
  const bool converted = VespRawDetail::TextArgument(narrow.c_str(), argument);
  const auto prefix = Utf8ToUtf16(std::string_view(narrow.c_str()));
  if (converted != prefix.has_value() || (converted && argument != *prefix)) __builtin_trap();

  // The bytes as UTF-16 units, low byte first.
  std::u16string units;
  for (size_t i = 0; i + 1 < size; i += 2) units.push_back(char16_t(data[i] | (data[i + 1] << 8)));
  const auto utf8 = Utf16ToUtf8(units);
  const auto judged8 = Iconv(false, UnitsAsBytes(units));
  if (utf8.has_value() != judged8.has_value()) __builtin_trap();
  if (utf8) {
    if (*utf8 != *judged8) __builtin_trap();
    const auto back = Utf8ToUtf16(*utf8);
    if (!back || *back != units) __builtin_trap();
  }
  // ...and as a ...W argument.
  std::u16string wideArgument;
  if (!VespRawDetail::TextArgument(units.c_str(), wideArgument) ||
      wideArgument != std::u16string_view(units.c_str()))
    __builtin_trap();
  if (!VespRawDetail::TextArgument(static_cast<const char*>(nullptr), argument)) return 0;
  __builtin_trap();
}
