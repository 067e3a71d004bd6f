// Where a path from a request leads on this machine: an absolute host path as it is, or a
// \Device name through the device map. Relative paths, drive paths and UNC paths lead
// nowhere: the driver runs in another working folder and serves local files only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver_engine/protocol/device_map.h"

namespace vesp::driver {

struct HostTarget {
  std::string hostPath;
  const DeviceEntry* device = nullptr;  // set when the path named a mapped device
};

std::optional<HostTarget> ResolveHostTarget(std::string_view requestPath, const DeviceMap& map);

bool HasDevicePrefix(std::string_view path);

// Size of a regular file or block device; nullopt for anything else.
std::optional<uint64_t> SizeOfHostFile(const std::string& hostPath);

}  // namespace vesp::driver
