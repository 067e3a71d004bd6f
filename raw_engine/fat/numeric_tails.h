// The numeric tails (~1 to ~999999) that the short names of one folder take under one
// prefix and extension, as runs of consecutive tails: the first free tail of a range is
// found in one search however many are taken, and a folder of thousands of names that
// share a prefix costs a few runs, not a bit for every possible tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>

namespace VespRawDetail {

class NumericTails {
 public:
  static constexpr uint32_t kMaxTail = 999999;

  // A tail taken by one more entry (a crafted folder may hold one short name twice: the
  // tail stays taken until its last holder goes).
  void Add(uint32_t n);
  // One holder of the tail goes; false when it was not taken.
  bool Remove(uint32_t n);
  bool Taken(uint32_t n) const { return Holders(n) != 0; }
  uint32_t Holders(uint32_t n) const;
  bool Empty() const { return runs_.empty(); }
  // The lowest tail from `low` to `high` that no entry takes; 0 when all are taken.
  uint32_t FirstFree(uint32_t low, uint32_t high) const;

  bool operator==(const NumericTails& other) const {
    return runs_ == other.runs_ && extraHolders_ == other.extraHolders_;
  }

 private:
  // The run that holds `n`, or end().
  std::map<uint32_t, uint32_t>::const_iterator RunOf(uint32_t n) const;

  std::map<uint32_t, uint32_t> runs_;  // first tail -> last tail of each run, runs apart
  std::unordered_map<uint32_t, uint32_t> extraHolders_;  // holders beyond the first
};

}  // namespace VespRawDetail
