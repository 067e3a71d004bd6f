/*
 * Turns reads of units into ranged GETs on the transport. Short runs first try the sector cache.
 * On a miss, one read-ahead request of up to 32 units fills readAhead_; its whole units go into
 * the cache and are then copied out. Longer runs go straight into the caller's buffer, and Get
 * counts every request made.
 */
#include "raw_engine/source/remote_reader.h"

namespace VespRawDetail {

RemoteSectorReader::RemoteSectorReader(IHttpTransport& transport, size_t unitSize)
    : transport_(transport),
      unitSize_(unitSize),
      cache_(unitSize),
      readAhead_(unitSize * SectorCache::kSlots) {}

void RemoteSectorReader::SetGrid(uint64_t base, uint64_t units) {
  // Cached numbers are relative to the base, so after the base moves they would name other bytes.
  if (base != base_) cache_.Clear();
  base_ = base;
  units_ = units;
}

HttpRangeResult RemoteSectorReader::Get(uint64_t offset, size_t count, uint8_t* target) {
  ++requests_;
  return transport_.GetRange(offset, count, target);
}

bool RemoteSectorReader::ReadBytes(uint64_t offset, size_t count, uint8_t* buffer) {
  if (count == 0) return true;
  const HttpRangeResult r = Get(offset, count, buffer);
  return r.ok && r.received == count;
}

bool RemoteSectorReader::ReadUnits(uint64_t first, uint64_t count, uint8_t* buffer) {
  if (count == 0) return true;
  if (first > UINT64_MAX - count) return false;
  if (units_ != kUnknownUnits && first + count > units_) return false;
  constexpr uint32_t kRun = SectorCache::kSlots;

  // A run of exactly kRun units skips this lookup but still takes the read-ahead path below.
  if (count < kRun && cache_.CopyOut(first, static_cast<uint32_t>(count), buffer) == count)
    return true;

  // Byte arithmetic in 64 bits; a range past the end of the offsets is refused.
  if (first > (UINT64_MAX - base_) / unitSize_) return false;
  const uint64_t offset = base_ + first * unitSize_;
  if (count > kRun) {
    if (count > SIZE_MAX / unitSize_) return false;
    const size_t bytes = static_cast<size_t>(count) * unitSize_;
    const HttpRangeResult r = Get(offset, bytes, buffer);
    return r.ok && r.received == bytes;
  }

  uint64_t n = kRun;
  // Near the known end the read-ahead shrinks: with units_ = 40 and first = 30, n is 10.
  if (units_ != kUnknownUnits && units_ - first < n) n = units_ - first;
  const HttpRangeResult r = Get(offset, static_cast<size_t>(n) * unitSize_, readAhead_.data());
  if (!r.ok) return false;
  // A trailing partial unit is dropped. For example, 1000 bytes of 512-byte units give whole = 1,
  // and a request for 2 units then fails at CopyOut.
  const uint64_t whole = r.received / unitSize_;
  if (whole == 0) return false;
  cache_.Store(first, static_cast<uint32_t>(whole), readAhead_.data());
  return cache_.CopyOut(first, static_cast<uint32_t>(count), buffer) == count;
}

}  // namespace VespRawDetail
