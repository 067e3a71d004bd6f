/*
 * Answers small system questions and resolves disk, partition and volume device names by opening a
 * link to the driver, sending it fixed request codes and reading back fixed-size records. Device
 * resolution encodes the name into a volume-info record and reads its size and partition type. For
 * partitions and volumes it also finds the drive letter by comparing the device's link target with
 * each of the 26 \DosDevices letter links. Driver queries open their own link unless a DriverQuery
 * or DriverLink is passed in, and failures come back as status numbers or neutral values such as 0
 * or all ones.
 */
#include "driver_engine/system/system_queries.h"

#include <unistd.h>

#include <cstring>

#include "driver_engine/io/driver_io.h"
#include "driver_engine/io/driver_paths.h"
#include "driver_engine/link/supported_marker.h"
#include "driver_engine/protocol/record_path.h"
#include "driver_engine/system/system_version.h"

namespace vesp::driver {

using namespace protocol;

namespace {

// A failed path check answers 4400 for a whole disk and 4401 for a partition or volume, since both
// callers pass diskFirst equal to wholeDisk; removable is read only for whole disks, the letter
// only when findLetter.
int32_t ResolveDevicePath(const std::string& devicePath, bool wholeDisk, bool findLetter,
                          bool diskFirst, ResolvedDevice& out) {
  // Size, removable flag and letter start at zero so that an early return leaves them zero.
  out.size = 0;
  out.removable = 0;
  out.letter = 0;
  DriverQuery query;
  if (!OpenDriverDevice(query.link)) return query.link.status();
  if (!DriverPathCheck(devicePath.c_str(), query.pathCheck, query.link)) {
    return diskFirst ? 4400 : 4401;
  }
  std::memset(&query.volumeInfo, 0, sizeof query.volumeInfo);
  if (!EncodeRecordPath(devicePath, query.volumeInfo.devicePath)) return 1;
  query.volumeInfo.wholeDisk = wholeDisk ? 1 : 0;
  if (!QueryVolumeInfo(query.volumeInfo, query.link)) return 1;
  if (wholeDisk) out.removable = query.volumeInfo.mediaKind == kMediaKindRemovable ? 1 : 0;
  // A special volume reports kSpecialPartitionType in place of its own type.
  out.partitionType =
      query.volumeInfo.special != 0 ? kSpecialPartitionType : query.volumeInfo.partitionType;
  out.size = query.volumeInfo.size;
  if (findLetter) {
    int32_t index = FindDriveLetter(devicePath, query.link);
    // Index 3 gives 'D'; when no letter leads to the device the letter is the digit '0', not zero.
    out.letter = index >= 0 ? static_cast<char>('A' + index) : '0';
  }
  return 0;
}

// One 32-bit value the driver answers to code; 0 when it cannot be had.
int32_t QueryDriverValue(uint32_t code) {
  DriverLink link;
  if (!OpenDriverDevice(link)) return 0;
  uint32_t value = 0;
  uint32_t returned = 0;
  // A reply of any size other than four bytes counts as failure, so 0 cannot be told apart from a
  // real answer of 0.
  if (!link.Send(code, value, &returned) || returned != sizeof value) return 0;
  return static_cast<int32_t>(value);
}

}  // namespace

int32_t SystemSupportLevel() {
  if (!IsWindowsVersionAtLeast(5, 1, 3)) return -1;
  return 1;
}

int32_t IsUserAdmin() {
  if (SupportedMarker() != kMarkerSupported) return 102;
  return geteuid() == 0 ? 0 : -99;
}

int32_t QueryDriverVersion() { return QueryDriverValue(kIoctlVersion); }

int32_t QueryDriverStatus() {
  DriverLink link;
  // The open result is not checked: the link's status is the answer whether the open worked or
  // not.
  OpenDriverDevice(link);
  return link.status();
}

int32_t QueryProcessorCount() { return QueryDriverValue(kIoctlProcessorCount); }

int32_t QueryDevicePresent(const char* path) {
  DriverLink link;
  if (!OpenDriverDevice(link)) return 0;
  return IsDevicePathPresent(path, link) ? 1 : 0;
}

std::optional<std::string> QuerySymbolicLink(const std::string& linkName, DriverLink& link) {
  SymlinkRecord record{};
  std::memset(&record, 0, sizeof record);
  std::optional<std::string> target;
  if (EncodeRecordPath(linkName, record.linkName) && link.Send(kIoctlSymlink, record)) {
    target = DecodeRecordPath(record.target);
  }
  // The record is zeroed again before returning, so neither name stays in its memory.
  std::memset(&record, 0, sizeof record);
  return target;
}

int32_t FindDriveLetter(const std::string& devicePath, DriverLink& link) {
  // When the device name is not itself a link, the name is compared as given.
  std::string target = QuerySymbolicLink(devicePath, link).value_or(devicePath);
  for (int32_t index = 0; index < 26; ++index) {
    std::string name = "\\DosDevices\\";
    name += static_cast<char>('A' + index);
    name += ':';
    std::optional<std::string> letterTarget = QuerySymbolicLink(name, link);
    if (letterTarget && *letterTarget == target) return index;
  }
  return -1;
}

bool QueryVolumeInfo(VolumeInfoRecord& record, DriverLink& link) {
  return link.Send(kIoctlVolumeInfo, record);
}

uint64_t GetDeviceSize(DriverQuery& query, const char* path) {
  // All ones means unknown; only a failed open sets query.status, to the link's status.
  uint64_t size = ~0ull;
  if (path == nullptr || !HasDevicePrefix(path)) return size;
  if (!OpenDriverDevice(query.link)) {
    query.status = query.link.status();
    return size;
  }
  std::memset(&query.volumeInfo, 0, sizeof query.volumeInfo);
  if (EncodeRecordPath(path, query.volumeInfo.devicePath) &&
      QueryVolumeInfo(query.volumeInfo, query.link)) {
    size = query.volumeInfo.size;
  }
  // The link opened here is closed before returning on this path.
  query.link.Close();
  return size;
}

int32_t ResolvePartitionSymlink(uint32_t disk, uint32_t partition, ResolvedDevice& out) {
  // Numbers are masked to 8 bits, so disk 257 names disk 1; partition 0 is queried as the whole
  // disk without a letter, any other partition with a letter lookup.
  disk &= 0xFF;
  partition &= 0xFF;
  std::string path =
      "\\Device\\Harddisk" + std::to_string(disk) + "\\Partition" + std::to_string(partition);
  return ResolveDevicePath(path, partition == 0, partition != 0, partition == 0, out);
}

int32_t ResolveVolumeSymlink(uint32_t volume, ResolvedDevice& out) {
  volume &= 0xFF;
  std::string path = "\\Device\\HarddiskVolume" + std::to_string(volume);
  return ResolveDevicePath(path, volume == 0, volume != 0, volume == 0, out);
}

}  // namespace vesp::driver
