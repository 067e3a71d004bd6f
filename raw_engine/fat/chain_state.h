// What is known of one cluster chain: the clusters walked so far, whether its end was seen,
// the size of the data it holds, and a guard that notices a chain coming back to a cluster
// it already passed (a loop). Every stream on one chain shares one state, so a change made
// through any open handle of a file is seen by all of them at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace VespRawDetail {

// Notices a cluster seen twice in one chain. Chains are nearly always ascending, so the
// guard only keeps the highest cluster until the first step down; from then on it keeps
// one bit per cluster of the volume.
class ChainGuard {
 public:
  // False when `cluster` is already among the `count` clusters `before` (which were
  // admitted before it). `clusterLimit` is one past the highest cluster number possible.
  bool Admit(uint32_t cluster, const uint32_t* before, size_t count, uint32_t clusterLimit);
  // Starts over with the clusters of `chain` (known to hold no cluster twice).
  void Rebuild(const std::vector<uint32_t>& chain, uint32_t clusterLimit);
  void Clear();

 private:
  bool ordered_ = true;
  uint32_t highest_ = 0;
  std::vector<uint64_t> seen_;
};

constexpr uint32_t kNoSize = 0xFFFFFFFFu;

struct ChainState {
  std::vector<uint32_t> clusters;  // empty: the chain owns no cluster yet (empty file)
  bool complete = false;           // the end of the chain was seen
  uint32_t size = 0;               // bytes of data; kNoSize for a folder (never read as a size)
  uint64_t generation = 0;         // changes with every change of the chain or its data
  ChainGuard guard;

  // Forgets everything walked: the chain starts over at `firstCluster` (0: none).
  void Reset(uint32_t firstCluster, uint32_t clusterLimit);
};

}  // namespace VespRawDetail
