/*
 * Compiles a find mask into a numbered state table and matches names by tracking the set of live
 * states, so a "*" needs no backtracking. State 1 is the start, and AcceptingState() is the end.
 * Each name character moves every live state along its onMatch and onAny edges, with a-z folded to
 * A-Z.
 */
#include "raw_engine/fat/find_pattern.h"

namespace VespRawDetail {
namespace {

// Only a-z is folded, so non-ASCII letters such as U+00DC and U+00FC stay distinct.
char16_t UpperAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

}  // namespace

WildcardPattern CompilePattern(std::u16string_view mask) {
  WildcardPattern pattern;
  auto& states = pattern.states;
  states.reserve(16);
  states.push_back({});  // state 0: none
  bool afterStar = false;
  for (const char16_t c : mask) {
    // The next push gets index k + 1, and the one after it k + 2.
    const uint32_t k = static_cast<uint32_t>(states.size()) - 1;  // last state made
    if (c == u'*') {
      if (afterStar) continue;
      // The star state's onAny points to itself, so it loops over any run of characters. For "a*b"
      // this gives five states, with state 4 accepting.
      states.push_back({0, 0, k + 1});
      afterStar = true;
    } else if (c == u'?') {
      if (afterStar) continue;  // "*?" is the same as "*"
      states.push_back({0, 0, k + 2});
    } else {
      if (afterStar) {
        // The star itself consumes the character that ends its run.
        states[k].character = c;
        states[k].onMatch = k + 2;
      }
      states.push_back({c, k + 2, 0});
      afterStar = false;
    }
  }
  // A mask ending in a star accepts in the star state itself, which keeps accepting.
  if (!afterStar) states.push_back({});  // accepting state
  states.shrink_to_fit();
  return pattern;
}

bool MatchPattern(std::u16string_view name, const WildcardPattern& pattern) {
  const auto& states = pattern.states;
  if (states.size() < 2) return false;
  const uint32_t count = static_cast<uint32_t>(states.size());
  // Each step's set holds a state at most once: `seen` marks membership by step number.
  std::vector<uint32_t> current{1};
  std::vector<uint32_t> next;
  std::vector<uint32_t> seen(count, 0);
  uint32_t step = 0;
  auto add = [&](uint32_t state) {
    if (state == 0 || state >= count || seen[state] == step) return;
    seen[state] = step;
    next.push_back(state);
  };
  for (const char16_t x : name) {
    ++step;
    next.clear();
    const char16_t upper = UpperAscii(x);
    for (const uint32_t s : current) {
      const PatternState& state = states[s];
      if (state.onMatch != 0 && UpperAscii(state.character) == upper) add(state.onMatch);
      add(state.onAny);
    }
    // With no live state left, no later character can revive one.
    if (next.empty()) return false;
    current.swap(next);
  }
  for (const uint32_t s : current)
    if (s == pattern.AcceptingState()) return true;
  return false;
}

}  // namespace VespRawDetail
