// Names: checking long names, making valid unique 8.3 short names, the text of a short
// name (code page 850, honouring the lower-case flags) and matching a name against an
// entry without regard to case.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "raw_engine/fat/dir_entry.h"

namespace VespRawDetail {

using ShortName11 = std::array<uint8_t, 11>;

// True when the name is refused: empty, longer than 255 characters, holding a control
// character or one of " * \ / ? : < > |, ending in a dot or a space (so also "." and
// ".."), or a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9), alone or before a dot.
bool IsInvalidLongName(const std::u16string& name);

// "NAME.EXT" / "NAME" as stored (8-bit code page 850 bytes, 0x05 lead shown as 0xE5).
std::string ShortNameText(const ShortEntryBytes& e);
// The short name as UTF-16, lower-cased where byte 12 asks for it.
std::u16string ShortNameDisplay(const ShortEntryBytes& e);
// The long name when there is one, else ShortNameDisplay.
std::u16string DisplayName(const DirEntry& entry);
// Deleted entries and entries with attribute bit 0x08 never match; otherwise the short
// name or the display name equals `name`, compared without regard to case.
bool MatchesName(const DirEntry& entry, const std::u16string& name);
// One character as names are compared: two names are equal when their characters fold
// to the same (ASCII and the Latin-1 letters to upper case). Inline: folder walks fold
// characters of thousands of entries.
inline char16_t FoldNameChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return char16_t(c - 0x20);
  if (c >= 0x00E0 && c <= 0x00FE && c != 0x00F7) return char16_t(c - 0x20);
  if (c == 0x00FF) return 0x0178;
  return c;
}
// Case-insensitive equality as the volume compares names.
bool NamesEqualIgnoringCase(const std::u16string& a, const std::u16string& b);

// Makes an 8.3 short name for a long name, unique among the short names of one folder.
// Feed it every short name in use of the folder, then ask for the result.
class ShortNamePlanner {
 public:
  explicit ShortNamePlanner(const std::u16string& longName);
  // Called for every short entry of a folder.
  void Observe(const uint8_t* existingName11) {
    ObserveWords(BaseWord(existingName11), uint32_t(existingName11[8]) |
                                               uint32_t(existingName11[9]) << 8 |
                                               uint32_t(existingName11[10]) << 16);
  }
  // The same for a name given as words: `base` its bytes 0 to 7 and `ext` its bytes 8 to
  // 10, little-endian (byte i is bits 8i up). What the planner looks for (its own
  // candidate, or a name with a numeric tail) has the candidate's extension and first
  // byte, and either the candidate's whole base or a '~' in it: anything else is told
  // apart in a few word operations.
  void ObserveWords(uint64_t base, uint32_t ext) {
    if (ext != extWord_) return;
    base = LeadAsShown(base);
    if ((base & 0xFF) != (basePadded_ & 0xFF)) return;
    // The candidate itself may also be one of its own numeric tails (a long name such as
    // "abcdef~1 x"): it is looked at as a tail too.
    if (base == basePadded_) plainTaken_ = true;
    // A tail needs a '~' (this test may also flag a byte above a real one; ObserveTail
    // looks exactly).
    const uint64_t tildes = base ^ 0x7E7E7E7E7E7E7E7Eull;
    if (((tildes - 0x0101010101010101ull) & ~tildes & 0x8080808080808080ull) == 0) return;
    ObserveTail(base);
  }
  // The 8 bytes at `bytes` as a little-endian word.
  static uint64_t BaseWord(const uint8_t* bytes) { return vesp::platform::LoadLe64(bytes); }
  // A base word with a leading 0x05 read as the 0xE5 it stands for.
  static uint64_t LeadAsShown(uint64_t base) {
    return (base & 0xFF) == 0x05 ? (base & ~uint64_t(0xFF)) | 0xE5 : base;
  }
  // Whether a base (as shown) ends in a numeric tail: "~" and 1 to 6 digits without a
  // leading zero, the last "~" before its trailing spaces; where the "~" stands and the
  // tail's number.
  static bool NumericTail(uint64_t base, size_t* tilde, uint32_t* n);
  // None only when every numeric tail is taken.
  std::optional<ShortName11> Choose() const;
  // True when the long name is a valid short name as it stands (upper case already),
  // so it needs no long-name entries.
  bool IsExactShortName() const { return exact_; }

  // What the candidates are made of, for a caller that knows which names are taken
  // without showing each to the planner (the same rule as Choose):
  // the candidate without a tail, taken first unless something of the name was lost or
  // it is in use;
  bool TailForced() const { return lossy_; }
  ShortName11 PlainCandidate() const;
  // then the lowest free tail n, whose candidate keeps the first TildeAt(digits of n)
  // bytes of the base (the bytes of PrefixWord) and the extension.
  static constexpr size_t kMaxTailDigits = 6;
  size_t TildeAt(size_t digits) const { return tildeAt_[digits]; }
  uint64_t PrefixWord(size_t digits) const;
  uint32_t ExtWord() const { return extWord_; }
  ShortName11 TailCandidate(uint32_t n) const;

 private:
  // A base of the candidate's extension and first byte: a numeric tail of the
  // candidate's prefix is noted.
  void ObserveTail(uint64_t base);
  // The lowest tail no observed name takes (past kMaxTail when all are taken).
  uint32_t FirstFreeTail() const;

  std::string base_;         // upper-cased, filtered, at most 8 bytes (never empty)
  std::string ext_;          // at most 3 bytes
  uint32_t extWord_ = 0;     // ext_ padded with spaces, as bytes 8 to 10 of a short name
  uint64_t basePadded_ = 0;  // base_ padded with spaces, as the 8 bytes of a short name
  // Where the '~' of a tail of n digits stands in a name of ours: behind the prefix.
  size_t tildeAt_[kMaxTailDigits + 1] = {};
  bool lossy_ = false;  // something was changed or cut: a numeric tail is forced
  bool exact_ = false;
  bool plainTaken_ = false;
  std::vector<uint64_t> tailTaken_;  // bit n: numeric tail n is in use
};

// 11 bytes from "NAME.EXT" text (split at its last dot, padded with spaces).
ShortName11 ShortNameFromText(const std::string& text);

}  // namespace VespRawDetail
