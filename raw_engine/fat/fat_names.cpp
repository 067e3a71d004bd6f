#include "raw_engine/fat/fat_names.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/cp850.h"

namespace VespRawDetail {

namespace {

using vesp::platform::Cp850ToLower;
using vesp::platform::Cp850ToUnicode;
using vesp::platform::Cp850ToUpper;
using vesp::platform::UnicodeToCp850;

constexpr uint32_t kMaxTail = 999999;  // six digits behind the '~'

char16_t FoldCase(char16_t c) { return FoldNameChar(c); }

char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 0x20) : c; }

bool IsShortNameByte(uint8_t b) {
  if (b >= 0x80) return true;
  if (b <= 0x20 || b == 0x7F) return false;
  return std::strchr("\"*+,./:;<=>?[\\]|", b) == nullptr;
}

size_t TrimmedLength(const uint8_t* p, size_t n) {
  while (n > 0 && p[n - 1] == ' ') --n;
  return n;
}

}  // namespace

bool NamesEqualIgnoringCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  // From the end: names in one folder often share a long beginning.
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i] && FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

// Windows takes these as devices whatever follows the first dot, in any case.
bool IsDeviceName(const std::u16string& name) {
  std::u16string base = name.substr(0, name.find(u'.'));
  for (char16_t& c : base) c = AsciiUpper(c);
  if (base == u"CON" || base == u"PRN" || base == u"AUX" || base == u"NUL") return true;
  return base.size() == 4 && (base.compare(0, 3, u"COM") == 0 || base.compare(0, 3, u"LPT") == 0) &&
         base[3] >= u'1' && base[3] <= u'9';
}

bool IsInvalidLongName(const std::u16string& name) {
  if (name.empty() || name.size() > kMaxLongNameChars) return true;
  for (char16_t c : name) {
    if (c < 0x20) return true;
    switch (c) {
      case u'"':
      case u'*':
      case u'\\':
      case u'/':
      case u'?':
      case u':':
      case u'<':
      case u'>':
      case u'|':
        return true;
      default:
        break;
    }
  }
  // Other systems drop a trailing dot or space when they open a name, so such a name
  // could never be opened there ("." and ".." are refused by this too).
  if (name.back() == u'.' || name.back() == u' ') return true;
  return IsDeviceName(name);
}

std::string ShortNameText(const ShortEntryBytes& e) {
  std::string text;
  const size_t base = TrimmedLength(e.data(), 8);
  const size_t ext = TrimmedLength(e.data() + 8, 3);
  text.assign(reinterpret_cast<const char*>(e.data()), base);
  if (!text.empty() && uint8_t(text[0]) == 0x05) text[0] = char(kEntryDeleted);
  if (ext > 0) {
    text.push_back('.');
    text.append(reinterpret_cast<const char*>(e.data() + 8), ext);
  }
  return text;
}

std::u16string ShortNameDisplay(const ShortEntryBytes& e) {
  std::u16string out;
  const bool lowerBase = (e[entry_field::kCaseFlags] & kCaseLowerBase) != 0;
  const bool lowerExt = (e[entry_field::kCaseFlags] & kCaseLowerExt) != 0;
  const size_t base = TrimmedLength(e.data(), 8);
  const size_t ext = TrimmedLength(e.data() + 8, 3);
  for (size_t i = 0; i < base; ++i) {
    uint8_t b = (i == 0 && e[0] == 0x05) ? kEntryDeleted : e[i];
    if (lowerBase) b = Cp850ToLower(b);
    out.push_back(Cp850ToUnicode(b));
  }
  if (ext > 0) {
    out.push_back(u'.');
    for (size_t i = 0; i < ext; ++i)
      out.push_back(Cp850ToUnicode(lowerExt ? Cp850ToLower(e[8 + i]) : e[8 + i]));
  }
  return out;
}

std::u16string DisplayName(const DirEntry& entry) {
  return entry.longName.empty() ? ShortNameDisplay(entry.bytes) : entry.longName;
}

bool MatchesName(const DirEntry& entry, const std::u16string& name) {
  if (entry.IsEmpty() || entry.IsDeleted() || (entry.Attributes() & kAttrVolumeLabel)) return false;
  if (!entry.longName.empty() && NamesEqualIgnoringCase(entry.longName, name)) return true;
  if (name.size() > 12) return false;
  return NamesEqualIgnoringCase(ShortNameDisplay(entry.bytes), name);
}

ShortNamePlanner::ShortNamePlanner(const std::u16string& longName) {
  // Leading dots and all spaces go; the last dot splits base and extension, other dots
  // go; characters a short name cannot hold become "_". Any such change, or a cut,
  // forces a numeric tail.
  size_t begin = 0;
  while (begin < longName.size() && longName[begin] == u'.') ++begin;
  if (begin > 0) lossy_ = true;
  size_t lastDot = std::u16string::npos;
  for (size_t i = begin; i < longName.size(); ++i) {
    if (longName[i] == u'.') lastDot = i;
  }
  auto convert = [&](size_t from, size_t to, std::string& into, size_t limit) {
    for (size_t i = from; i < to; ++i) {
      const char16_t c = longName[i];
      if (c == u' ' || c == u'.') {
        lossy_ = true;
        continue;
      }
      uint8_t b;
      const auto mapped = UnicodeToCp850(c);
      if (!mapped) {
        b = '_';
        lossy_ = true;
      } else {
        b = Cp850ToUpper(*mapped);
        if (!IsShortNameByte(b)) {
          b = '_';
          lossy_ = true;
        }
      }
      if (into.size() == limit) {
        lossy_ = true;
        return;
      }
      into.push_back(char(b));
    }
  };
  const size_t baseEnd = lastDot == std::u16string::npos ? longName.size() : lastDot;
  convert(begin, baseEnd, base_, 8);
  if (lastDot != std::u16string::npos) convert(lastDot + 1, longName.size(), ext_, 3);
  if (base_.empty()) {
    base_ = "_";
    lossy_ = true;
  }
  uint8_t extPadded[3] = {' ', ' ', ' '};
  std::memcpy(extPadded, ext_.data(), ext_.size());
  extWord_ = uint32_t(extPadded[0]) | uint32_t(extPadded[1]) << 8 | uint32_t(extPadded[2]) << 16;
  uint8_t padded[8];
  std::memset(padded, ' ', 8);
  std::memcpy(padded, base_.data(), base_.size());
  basePadded_ = BaseWord(padded);
  for (size_t digits = 1; digits <= kMaxTailDigits; ++digits)
    tildeAt_[digits] = std::min(std::min<size_t>(base_.size(), 6), 8 - (digits + 1));
  if (!lossy_) {
    // The long name needs no long-name entries when it reads back exactly as given.
    std::u16string asShort;
    for (char c : base_) asShort.push_back(Cp850ToUnicode(uint8_t(c)));
    if (!ext_.empty()) {
      asShort.push_back(u'.');
      for (char c : ext_) asShort.push_back(Cp850ToUnicode(uint8_t(c)));
    }
    exact_ = asShort == longName;
  }
}

namespace {

constexpr uint64_t kLowBits = 0x7F7F7F7F7F7F7F7Full;
constexpr uint64_t kHighBits = 0x8080808080808080ull;
constexpr uint64_t kEachByte = 0x0101010101010101ull;

// 0x80 in every byte of `word` that is 0, nothing elsewhere.
uint64_t ZeroBytes(uint64_t word) { return ~(((word & kLowBits) + kLowBits) | word | kLowBits); }
// The bytes below byte `n` of a word.
uint64_t BytesBelow(size_t n) { return n >= 8 ? ~uint64_t(0) : (uint64_t(1) << (n * 8)) - 1; }
// The index of the highest byte of `marks` that has its top bit set (marks not 0).
size_t HighestMarked(uint64_t marks) { return size_t(63 - std::countl_zero(marks)) / 8; }

}  // namespace

bool ShortNamePlanner::NumericTail(uint64_t base, size_t* tilde, uint32_t* n) {
  // NAME~n: trailing spaces are no part of the name; the tail must be digits without a
  // leading zero.
  const uint64_t nonSpace = ~ZeroBytes(base ^ (kEachByte * ' ')) & kHighBits;
  if (nonSpace == 0) return false;
  const size_t length = HighestMarked(nonSpace) + 1;
  const uint64_t tildes = ZeroBytes(base ^ (kEachByte * '~')) & kHighBits & BytesBelow(length);
  if (tildes == 0) return false;
  const size_t at = HighestMarked(tildes);
  const size_t digits = length - at - 1;
  if (digits == 0 || digits > kMaxTailDigits) return false;
  // Every byte of the tail a digit ('0' to '9': high half 3, low half at most 9).
  const uint64_t within = BytesBelow(digits);
  const uint64_t tail = (base >> ((at + 1) * 8)) & within;
  if ((tail & (kEachByte * 0xF0)) != (kEachByte * 0x30 & within) ||
      (((tail & (kEachByte * 0x0F)) + kEachByte * 0x06) & (kEachByte * 0x10) & within) != 0 ||
      (tail & 0xFF) == '0')
    return false;
  uint32_t value = 0;
  for (size_t i = 0; i < digits; ++i) value = value * 10 + uint32_t((tail >> (i * 8)) & 0x0F);
  *tilde = at;
  *n = value;
  return true;
}

void ShortNamePlanner::ObserveTail(uint64_t base) {
  // Only a tail behind the prefix that our own candidate for n would have counts.
  size_t tilde = 0;
  uint32_t n = 0;
  if (!NumericTail(base, &tilde, &n)) return;
  size_t digits = 1;
  for (uint32_t rest = n; rest >= 10; rest /= 10) ++digits;
  if (tilde != tildeAt_[digits] || ((base ^ basePadded_) & BytesBelow(tilde)) != 0) return;
  if (n / 64 >= tailTaken_.size())
    tailTaken_.resize(std::max<size_t>(n / 64 + 1, 2 * tailTaken_.size()), 0);
  tailTaken_[n / 64] |= uint64_t(1) << (n % 64);
}

uint32_t ShortNamePlanner::FirstFreeTail() const {
  // Tail 0 does not exist: it counts as taken.
  for (size_t w = 0; w < tailTaken_.size(); ++w) {
    const uint64_t free = ~(tailTaken_[w] | (w == 0 ? 1 : 0));
    if (free != 0) return uint32_t(w * 64 + size_t(std::countr_zero(free)));
  }
  return tailTaken_.empty() ? 1 : uint32_t(tailTaken_.size() * 64);
}

uint64_t ShortNamePlanner::PrefixWord(size_t digits) const {
  return basePadded_ & BytesBelow(tildeAt_[digits]);
}

ShortName11 ShortNamePlanner::PlainCandidate() const {
  ShortName11 out;
  out.fill(' ');
  std::memcpy(out.data(), base_.data(), std::min<size_t>(base_.size(), 8));
  std::memcpy(out.data() + 8, ext_.data(), std::min<size_t>(ext_.size(), 3));
  return out;
}

ShortName11 ShortNamePlanner::TailCandidate(uint32_t n) const {
  const std::string tail = "~" + std::to_string(n);
  ShortName11 out = PlainCandidate();
  const size_t prefix = tildeAt_[tail.size() - 1];
  std::fill(out.begin() + prefix, out.begin() + 8, uint8_t(' '));
  std::memcpy(out.data() + prefix, tail.data(), tail.size());
  return out;
}

std::optional<ShortName11> ShortNamePlanner::Choose() const {
  if (!lossy_ && !plainTaken_) return PlainCandidate();
  const uint32_t n = FirstFreeTail();
  if (n > kMaxTail) return std::nullopt;
  return TailCandidate(n);
}

ShortName11 ShortNameFromText(const std::string& text) {
  ShortName11 out;
  out.fill(' ');
  const size_t dot = text.rfind('.');
  const std::string base = dot == std::string::npos ? text : text.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : text.substr(dot + 1);
  std::memcpy(out.data(), base.data(), std::min<size_t>(base.size(), 8));
  std::memcpy(out.data() + 8, ext.data(), std::min<size_t>(ext.size(), 3));
  return out;
}

}  // namespace VespRawDetail
