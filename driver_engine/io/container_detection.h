// DriverQuery, the operation object of detection and of the driver queries, and
// DetectContainerType: where a container's header starts in a file or device and which
// header version it has.
#pragma once

#include <cstdint>
#include <optional>

#include "driver_engine/io/safe_open.h"
#include "driver_engine/link/driver_link.h"
#include "driver_engine/protocol/driver_protocol.h"

namespace vesp::driver {

struct DriverQuery {
  DriverQuery() = default;
  ~DriverQuery();
  DriverQuery(const DriverQuery&) = delete;
  DriverQuery& operator=(const DriverQuery&) = delete;

  int32_t status = 0;
  uint8_t header[512] = {};
  protocol::PathCheckRecord pathCheck{};
  protocol::VolumeInfoRecord volumeInfo{};
  DriverLink link;
  // When set, only this file is examined: a path that leads to another one by now is read
  // as one without a header.
  std::optional<FileIdentity> expected;
};

// The first match of the search: 0 with offset and version (6, 5, 4 or 2); the link's
// status when the driver is not there (detection needs it even for ordinary files); 90 for
// no path or one too long for a request; -99 when no signature is found (offset then all
// ones, version 0).
int32_t DetectContainerType(DriverQuery& query, const char* path, uint64_t& offset,
                            int32_t& version);

// The plain sliding search of pattern in the 512-byte block: the first start at which the
// whole pattern matches inside the block, or -1.
int32_t FindInBlock(const uint8_t (&block)[512], const uint8_t* pattern, uint32_t length);

}  // namespace vesp::driver
