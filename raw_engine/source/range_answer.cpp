/*
 * Parses Content-Range values and judges one ranged GET answer as it streams in. OnHeaderLine
 * keeps the last valid Content-Range of the current answer and drops it at each status line.
 * OnBody checks status and range on the first body piece, then copies pieces while they fit in the
 * buffer. Accepted repeats the status check after the transfer. Once a piece is refused, refused_
 * stays set, so every later piece and Accepted fail.
 */
#include "raw_engine/source/range_answer.h"

#include <cctype>
#include <cstring>

namespace VespRawDetail {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Decimal digits only, no sign, no overflow.
bool ParseUnsigned(std::string_view s, uint64_t& out) {
  // No value of more than 20 digits fits in 64 bits; 20-digit values above UINT64_MAX, such as
  // 18446744073709551616, are caught by the check in the loop.
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // v * 10 + digit would pass UINT64_MAX exactly when v > (UINT64_MAX - digit) / 10, so the test
    // runs before the multiplication can wrap.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

}  // namespace

bool ParseContentRange(std::string_view value, ContentRange& out) {
  value = Trim(value);
  if (!StartsWithNoCase(value, "bytes")) return false;
  value.remove_prefix(5);
  // White space must follow the unit, so "bytes0-1/2" is refused rather than read as a range.
  if (value.empty() || (value.front() != ' ' && value.front() != '\t')) return false;
  value = Trim(value);
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return false;
  ContentRange r;
  if (!ParseUnsigned(value.substr(0, dash), r.first)) return false;
  if (!ParseUnsigned(value.substr(dash + 1, slash - dash - 1), r.last)) return false;
  if (r.last < r.first) return false;
  const std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    // The total must exceed the last byte: "bytes 0-99/99" names byte 99 of a 99-byte file and is
    // refused.
    if (!ParseUnsigned(total, r.total) || r.total <= r.last) return false;
    r.totalKnown = true;
  }
  out = r;
  return true;
}

void RangeAnswer::OnHeaderLine(std::string_view line) {
  if (StartsWithNoCase(line, "http/")) {
    // A redirect's Content-Range must not vouch for the answer that follows it.
    haveRange_ = false;
    return;
  }
  if (!StartsWithNoCase(line, "content-range:")) return;
  ContentRange r;
  haveRange_ = ParseContentRange(line.substr(std::strlen("content-range:")), r);
  if (haveRange_) range_ = r;
}

bool RangeAnswer::StatusFits(long status) const {
  // 200 carries the file from its first byte: right only when that is what was asked.
  if (status == 200) return offset_ == 0;
  if (status == 206) return haveRange_ && range_.first == offset_;
  return false;
}

bool RangeAnswer::OnBody(const uint8_t* data, size_t size, long status) {
  if (refused_) return false;
  // The status is judged only before the first byte lands; a first piece of size 0 leaves it to be
  // judged again.
  if (received_ == 0 && !StatusFits(status)) {
    refused_ = true;
    return false;
  }
  // Comparing with the room left avoids the overflow that received_ + size could hit; received_
  // never exceeds capacity_.
  if (size > capacity_ - received_) {
    refused_ = true;
    return false;
  }
  if (size != 0) std::memcpy(target_ + received_, data, size);
  received_ += size;
  return true;
}

bool RangeAnswer::Accepted(long status) const { return !refused_ && StatusFits(status); }

}  // namespace VespRawDetail
