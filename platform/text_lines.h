// Walks a text line by line: '\n' ends a line and a '\r' just before it is dropped, so
// files written on either kind of system read the same; the last line needs no end, and
// an end at the very end of the text makes no empty line after it.
#pragma once

#include <string_view>

namespace vesp::platform {

class TextLines {
 public:
  explicit TextLines(std::string_view text) : rest_(text) {}

  // The next line into line; false when the text is used up.
  bool Next(std::string_view& line) {
    if (rest_.empty()) return false;
    const size_t end = rest_.find('\n');
    line = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

 private:
  std::string_view rest_;
};

}  // namespace vesp::platform
