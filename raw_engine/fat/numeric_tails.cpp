/*
 * Tracks taken tails as disjoint, non-adjacent runs in an ordered map, plus a count of extra
 * holders for each tail taken more than once. Add merges a new tail with the runs on either side
 * of it, and Remove splits the run around a tail once its last holder goes; between them they keep
 * runs apart, which FirstFree relies on.
 */
#include "raw_engine/fat/numeric_tails.h"

#include <iterator>

namespace VespRawDetail {

std::map<uint32_t, uint32_t>::const_iterator NumericTails::RunOf(uint32_t n) const {
  auto after = runs_.upper_bound(n);
  if (after == runs_.begin()) return runs_.end();
  // upper_bound gives the first run starting past n, so the run before it is the only one that can
  // hold n.
  auto run = std::prev(after);
  return run->second >= n ? run : runs_.end();
}

uint32_t NumericTails::Holders(uint32_t n) const {
  if (RunOf(n) == runs_.end()) return 0;
  auto extra = extraHolders_.find(n);
  return 1 + (extra != extraHolders_.end() ? extra->second : 0);
}

void NumericTails::Add(uint32_t n) {
  if (RunOf(n) != runs_.end()) {
    ++extraHolders_[n];
    return;
  }
  auto after = runs_.upper_bound(n);
  const bool joinsAfter = after != runs_.end() && after->first == n + 1;
  if (after != runs_.begin()) {
    auto before = std::prev(after);
    if (before->second + 1 == n) {
      // Bridging a gap: with runs 1-3 and 5-7, adding 4 stretches 1-3 to 1-7 and erases 5-7.
      before->second = joinsAfter ? after->second : n;
      if (joinsAfter) runs_.erase(after);
      return;
    }
  }
  if (joinsAfter) {
    const uint32_t last = after->second;
    runs_.erase(after);
    runs_.emplace(n, last);
    return;
  }
  runs_.emplace(n, n);
}

bool NumericTails::Remove(uint32_t n) {
  auto run = RunOf(n);
  if (run == runs_.end()) return false;
  auto extra = extraHolders_.find(n);
  if (extra != extraHolders_.end()) {
    if (--extra->second == 0) extraHolders_.erase(extra);
    return true;
  }
  const uint32_t first = run->first;
  const uint32_t last = run->second;
  runs_.erase(run);
  // Removing 4 from 1-7 leaves 1-3 and 5-7.
  if (first < n) runs_.emplace(first, n - 1);
  if (n < last) runs_.emplace(n + 1, last);
  return true;
}

uint32_t NumericTails::FirstFree(uint32_t low, uint32_t high) const {
  if (low == 0 || low > high) return 0;
  // Runs are kept apart by at least one free tail: the one behind a run is free.
  auto run = RunOf(low);
  const uint32_t free = run == runs_.end() ? low : run->second + 1;
  return free <= high ? free : 0;
}

}  // namespace VespRawDetail
