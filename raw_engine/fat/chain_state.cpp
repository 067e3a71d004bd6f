/*
 * Tracks which clusters one chain has already visited so that a loop is noticed. The guard stays
 * in a cheap ascending mode that holds only the highest cluster, and switches for good to a bitmap
 * the first time a cluster is not above it, seeding the bitmap from the clusters admitted earlier.
 * Rebuild replays a whole chain through Admit, and Reset empties the chain and admits its first
 * cluster.
 */
#include "raw_engine/fat/chain_state.h"

namespace VespRawDetail {

bool ChainGuard::Admit(uint32_t cluster, const uint32_t* before, size_t count,
                       uint32_t clusterLimit) {
  if (ordered_) {
    if (count == 0 || cluster > highest_) {
      highest_ = cluster;
      return true;
    }
    // The first step down: from here on every cluster is remembered.
    ordered_ = false;
    // One bit per cluster number below clusterLimit; for example a limit of 130 gives 130 / 64 + 1
    // = 3 words.
    seen_.assign(size_t(clusterLimit) / 64 + 1, 0);
    for (size_t i = 0; i < count; ++i) {
      if (before[i] < clusterLimit) seen_[before[i] / 64] |= uint64_t(1) << (before[i] % 64);
    }
  }
  if (cluster >= clusterLimit) return false;
  uint64_t& word = seen_[cluster / 64];
  const uint64_t bit = uint64_t(1) << (cluster % 64);
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ChainGuard::Rebuild(const std::vector<uint32_t>& chain, uint32_t clusterLimit) {
  Clear();
  for (size_t i = 0; i < chain.size(); ++i) Admit(chain[i], chain.data(), i, clusterLimit);
}

void ChainGuard::Clear() {
  ordered_ = true;
  highest_ = 0;
  seen_.clear();
  seen_.shrink_to_fit();
}

void ChainState::Reset(uint32_t firstCluster, uint32_t clusterLimit) {
  clusters.clear();
  guard.Clear();
  if (firstCluster != 0) {
    clusters.push_back(firstCluster);
    guard.Admit(firstCluster, nullptr, 0, clusterLimit);
  }
  // A chain without a cluster (an empty file) is complete as it stands.
  complete = firstCluster == 0;
  ++generation;
}

}  // namespace VespRawDetail
