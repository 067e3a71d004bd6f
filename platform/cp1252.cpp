#include "platform/cp1252.h"

#include <string.h>

#include <array>

namespace vesp::platform {
namespace {

// Bytes 0x80..0x9F: the only range where Windows-1252 differs from Latin-1. The five
// bytes Windows leaves undefined (81, 8D, 8F, 90, 9D) map to the same C1 controls as in
// Windows' own conversion tables, so every byte round-trips.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

std::optional<uint8_t> EncodeCp1252(char32_t codePoint) {
  if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF)) {
    return static_cast<uint8_t>(codePoint);
  }
  for (std::size_t i = 0; i < kHighControls.size(); ++i) {
    if (kHighControls[i] == codePoint) return static_cast<uint8_t>(0x80 + i);
  }
  return std::nullopt;
}

char32_t DecodeCp1252(uint8_t byte) {
  if (byte >= 0x80 && byte < 0xA0) return kHighControls[byte - 0x80];
  return byte;
}

Cp1252Result Utf16ToCp1252(std::u16string_view text) {
  Cp1252Result result;
  result.bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
    }
    const std::optional<uint8_t> byte = EncodeCp1252(cp);
    if (!byte) {
      if (!result.bytes.empty()) explicit_bzero(result.bytes.data(), result.bytes.size());
      result.bytes.clear();
      result.badIndex = i;
      result.badCodePoint = cp;
      return result;
    }
    result.bytes.push_back(static_cast<char>(*byte));
  }
  result.ok = true;
  return result;
}

namespace {

int HexDigit(char16_t u) {
  if (u >= u'0' && u <= u'9') return u - u'0';
  if (u >= u'a' && u <= u'f') return u - u'a' + 10;
  if (u >= u'A' && u <= u'F') return u - u'A' + 10;
  return -1;
}

}  // namespace

TypedPasswordResult DecodeTypedPassword(std::u16string_view typed, char* out) {
  TypedPasswordResult r;
  std::size_t n = 0;
  // A surrogate never has a Windows-1252 byte, so a unit is refused where its character is.
  auto put = [&](std::size_t i) {
    const std::optional<uint8_t> byte = EncodeCp1252(typed[i]);
    if (!byte) {
      if (n > 0) explicit_bzero(out, n);
      r.badIndex = i;
      return false;
    }
    out[n++] = static_cast<char>(*byte);
    return true;
  };
  bool cutShort = false;
  std::size_t i = 0;
  while (i < typed.size()) {
    if (typed[i] != u'$') {
      if (!put(i)) return r;
      ++i;
      continue;
    }
    const std::size_t left = typed.size() - i - 1;  // characters after the "$"
    if (left >= 1 && typed[i + 1] == u'$') {
      out[n++] = '$';
      i += 2;
      continue;
    }
    if (left < 2) {
      cutShort = true;
      break;
    }
    const int high = HexDigit(typed[i + 1]);
    const int low = HexDigit(typed[i + 2]);
    if (high >= 0 && low >= 0) {
      out[n++] = static_cast<char>(high * 16 + low);
      i += 3;
      continue;
    }
    // Invalid escape: "$" and the first character as typed; the walk resumes at the second.
    out[n++] = '$';
    ++i;
    if (!put(i)) return r;
    ++i;
  }
  if (cutShort) {
    if (n > 0) explicit_bzero(out, n);
    n = 0;
    for (std::size_t k = 0; k < typed.size(); ++k) {
      if (!put(k)) return r;
    }
  }
  r.ok = true;
  r.length = n;
  return r;
}

}  // namespace vesp::platform
