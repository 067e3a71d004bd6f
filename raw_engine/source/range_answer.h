// Judging one answer to a ranged GET while it arrives: which status and Content-Range the
// server sent, and whether its body may be copied into the caller's buffer. A server that
// ignores the range, sends another range than asked for, or sends more than asked for is
// cut off before a byte lands outside the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace VespRawDetail {

struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  bool totalKnown = false;
  uint64_t total = 0;
};

// Parses the value of a Content-Range header ("bytes 0-511/1024", "bytes 0-511/*").
bool ParseContentRange(std::string_view value, ContentRange& out);

class RangeAnswer {
 public:
  RangeAnswer(uint64_t offset, uint8_t* target, size_t capacity)
      : offset_(offset), target_(target), capacity_(capacity) {}

  // One header line as the HTTP library hands it over (with or without CR LF). A status
  // line starts a new answer (after a redirect the headers of the next one follow).
  void OnHeaderLine(std::string_view line);

  // One piece of the body of the answer whose status is `status`. False: stop the
  // transfer, the answer is not the range asked for or runs past the buffer.
  bool OnBody(const uint8_t* data, size_t size, long status);

  // After the transfer completed: true when the final answer is the range asked for,
  // from its first byte. The body may still be shorter than asked for (see Received).
  bool Accepted(long status) const;

  size_t Received() const { return received_; }

 private:
  bool StatusFits(long status) const;

  uint64_t offset_;
  uint8_t* target_;
  size_t capacity_;
  size_t received_ = 0;
  bool haveRange_ = false;
  ContentRange range_;
  bool refused_ = false;
};

}  // namespace VespRawDetail
