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

// Reads up to length bytes at offset from a regular file or block device; the count read
// (short at the end), or nullopt when it cannot be opened or read.
std::optional<uint32_t> ReadHostFile(const std::string& hostPath, uint64_t offset, uint8_t* buffer,
                                     uint32_t length);
// Writes length bytes at offset into an existing regular file or block device and syncs
// them; the count written, or nullopt.
std::optional<uint32_t> WriteHostFile(const std::string& hostPath, uint64_t offset,
                                      const uint8_t* data, uint32_t length);

}  // namespace vesp::driver
