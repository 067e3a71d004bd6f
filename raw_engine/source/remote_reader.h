// Reading a remote file in 512-byte units through an HTTP transport: runs of up to 32
// units go through the sector cache with read-ahead, longer runs straight into the
// caller's buffer. Unit k starts at byte base + k * unit size, so a container that does
// not start on a 512-byte boundary of the remote file is still read sector by sector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/secure_memory.h"
#include "raw_engine/source/http_transport.h"
#include "raw_engine/source/sector_cache.h"

namespace VespRawDetail {

class RemoteSectorReader {
 public:
  static constexpr uint64_t kUnknownUnits = UINT64_MAX;

  RemoteSectorReader(IHttpTransport& transport, size_t unitSize);

  // Places the unit grid: unit 0 starts at byte `base`; `units` whole units exist from
  // there (kUnknownUnits when the remote size is unknown). A new base empties the cache.
  void SetGrid(uint64_t base, uint64_t units);
  uint64_t Base() const { return base_; }

  // True only when all count units arrived; only whole units received are cached.
  bool ReadUnits(uint64_t first, uint64_t count, uint8_t* buffer);
  // Exactly count bytes from byte offset, bypassing the cache.
  bool ReadBytes(uint64_t offset, size_t count, uint8_t* buffer);

  uint64_t RequestCount() const { return requests_; }

 private:
  HttpRangeResult Get(uint64_t offset, size_t count, uint8_t* target);

  IHttpTransport& transport_;
  size_t unitSize_;
  uint64_t base_ = 0;
  uint64_t units_ = kUnknownUnits;
  SectorCache cache_;
  vesp::platform::WipedBytes readAhead_;
  uint64_t requests_ = 0;
};

}  // namespace VespRawDetail
