#include "driver_engine/ntfs/mkntfs_output.h"

#include <string_view>

namespace vesp::ntfs {

namespace {

// Beyond this a segment is no line mkntfs prints; it is dropped rather than grown.
constexpr size_t kMaxSegment = 4096;

constexpr std::string_view kZeroing = "Initializing device with zeroes:";
constexpr std::string_view kStructures = "Creating NTFS volume structures";
constexpr std::string_view kCompleted = "mkntfs completed successfully";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The number right before the first "%" of text (up to three digits after blanks), or -1.
int32_t PercentIn(std::string_view text) {
  const size_t sign = text.find('%');
  if (sign == std::string_view::npos) return -1;
  int32_t value = 0;
  int digits = 0;
  size_t at = sign;
  int32_t scale = 1;
  while (at > 0 && digits < 3 && text[at - 1] >= '0' && text[at - 1] <= '9') {
    value += (text[at - 1] - '0') * scale;
    scale *= 10;
    ++digits;
    --at;
  }
  if (digits == 0) return -1;
  return value > 100 ? 100 : value;
}

}  // namespace

void MkntfsOutput::Send(FormatCommand command, int32_t value) {
  if (stopped_) return;
  if (!sink_(command, value)) stopped_ = true;
}

void MkntfsOutput::Segment(const std::string& segment) {
  std::string_view text(segment);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (StartsWith(text, kZeroing)) {
    zeroing_ = true;
    lastPercent_ = -1;
    text.remove_prefix(kZeroing.size());
  }
  if (zeroing_) {
    const int32_t percent = PercentIn(text);
    if (percent >= 0 && percent != lastPercent_) {
      lastPercent_ = percent;
      Send(kFormatProgress, percent);
    }
    if (text.find("Done") != std::string_view::npos) {
      zeroing_ = false;
      Send(kFormatStructureDone, 0);
    }
    return;
  }
  if (StartsWith(text, kStructures)) {
    Send(kFormatStructureProgress, 0);
  } else if (StartsWith(text, kCompleted)) {
    Send(kFormatStructureDone, 0);
  }
}

bool MkntfsOutput::Feed(const char* bytes, size_t count) {
  for (size_t i = 0; i < count && !stopped_; ++i) {
    const char c = bytes[i];
    // The percentages are rewritten in place with backspaces; each counts as a segment.
    if (c == '\n' || c == '\r' || c == '\b') {
      if (!pending_.empty()) Segment(pending_);
      pending_.clear();
    } else if (pending_.size() < kMaxSegment) {
      pending_.push_back(c);
    }
  }
  return !stopped_;
}

}  // namespace vesp::ntfs
