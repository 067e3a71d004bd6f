// Wildcard masks of the find functions: "*" stands for any run of characters, "?" for
// exactly one, every other character for itself without regard to the case of a-z. A mask
// is compiled once into a small automaton and matched against display names.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace VespRawDetail {

struct PatternState {
  char16_t character = 0;  // 0 = none
  uint32_t onMatch = 0;    // state after a name character equal to `character`; 0 = none
  uint32_t onAny = 0;      // state after any name character; 0 = none
};

// States are numbered from 1 (states[0] is never entered); the last state accepts.
struct WildcardPattern {
  std::vector<PatternState> states;

  uint32_t AcceptingState() const { return static_cast<uint32_t>(states.size()) - 1; }
};

WildcardPattern CompilePattern(std::u16string_view mask);
bool MatchPattern(std::u16string_view name, const WildcardPattern& pattern);

}  // namespace VespRawDetail
