// Reads what mkntfs prints while it formats and turns it into the format routine's
// notifications: percentages of the zeroing pass, structures begun and done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vesp::ntfs {

// The notifications of the format routine, by their command numbers.
enum FormatCommand : int32_t {
  kFormatProgress = 0,  // value: a percentage
  kFormatStructureDone = 1,
  kFormatInsufficientRights = 6,
  kFormatDone = 11,  // value: 1 success, 0 failure
  kFormatStructureProgress = 15,
};

class MkntfsOutput {
 public:
  // Each notification goes to sink; an answer of false asks for no more (the format is
  // to stop), and the rest of the output is then ignored.
  using Sink = std::function<bool(FormatCommand command, int32_t value)>;
  explicit MkntfsOutput(Sink sink) : sink_(std::move(sink)) {}

  // Takes the next bytes of the output, in pieces of any size. False once the sink said
  // stop.
  bool Feed(const char* bytes, size_t count);
  bool stopped() const { return stopped_; }

 private:
  void Segment(const std::string& text);
  void Send(FormatCommand command, int32_t value);

  Sink sink_;
  std::string pending_;
  bool zeroing_ = false;
  int32_t lastPercent_ = -1;
  bool stopped_ = false;
};

}  // namespace vesp::ntfs
