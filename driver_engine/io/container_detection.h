// DriverQuery, the operation object of detection and of the driver queries, and
// DetectContainerType: where a container's header starts in a file or device and which
// header version it has. The search itself is the one every engine runs
// (crypto_core/format/container_locator.h).
#pragma once

#include <cstdint>
#include <optional>

#include "driver_engine/io/safe_open.h"
#include "driver_engine/link/driver_link.h"
#include "driver_engine/protocol/driver_protocol.h"

namespace vesp::driver {

struct DriverQuery {
  int32_t status = 0;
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
// ones, version 0). A \Device path is read through the driver, without looking for a
// trailer; any other path is opened once for reading (platform/checked_open.h, so only a
// regular file or a block device), and a file that cannot be opened has no header.
int32_t DetectContainerType(DriverQuery& query, const char* path, uint64_t& offset,
                            int32_t& version);

// The same over a file the caller opened already (a regular file or a block device, or -1
// for one that did not open, which has no header): its descriptor is read and nothing is
// opened, so the header found is that of the very file the caller goes on to read.
int32_t DetectContainerInFile(DriverQuery& query, int fd, uint64_t& offset, int32_t& version);

}  // namespace vesp::driver
