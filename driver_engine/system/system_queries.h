// The small system and driver queries: administrator test, driver version, status and
// processor count, device presence, and the resolution of disk, partition and volume
// devices through the driver's link and volume queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "driver_engine/io/container_detection.h"

namespace vesp::driver {

// -1 before XP SP3 (never here); 1 up to version 6.3, which every version test passes.
int32_t SystemSupportLevel();

// 102 when the system marker is not set; 0 for an administrator (effective uid 0), else
// -99.
int32_t IsUserAdmin();

int32_t QueryDriverVersion();
int32_t QueryDriverStatus();
int32_t QueryProcessorCount();
int32_t QueryDevicePresent(const char* path);

// The target of a link in the driver's name space.
std::optional<std::string> QuerySymbolicLink(const std::string& linkName, DriverLink& link);
// The index (0 for A) of the drive letter whose link leads to the device, or -1.
int32_t FindDriveLetter(const std::string& devicePath, DriverLink& link);
bool QueryVolumeInfo(protocol::VolumeInfoRecord& record, DriverLink& link);
// The size of a \Device path; all ones for other paths or when the driver cannot tell.
uint64_t GetDeviceSize(DriverQuery& query, const char* path);

struct ResolvedDevice {
  uint64_t size = 0;
  int32_t removable = 0;
  char letter = 0;
  uint8_t partitionType = 0;
};
// "\Device\Harddisk<disk>\Partition<partition>" (vista: "\Device\HarddiskVolume<n>") with
// the low 8 bits of the numbers; the status (0, the link status, 4400, 4401 or 1).
int32_t ResolvePartitionSymlink(uint32_t disk, uint32_t partition, ResolvedDevice& out);
int32_t ResolveVolumeSymlink(uint32_t volume, ResolvedDevice& out);

}  // namespace vesp::driver
