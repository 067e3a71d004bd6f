/*
 * Moves container bytes between the engine and the driver over DriverLink, and keeps the
 * DOS-device aliases in the device map. Every transfer builds a zeroed request with NewRequest,
 * sends it and wipes it after the reply. File transfers are one request each. Sector transfers are
 * one sector per request, with the 64-bit offset carried as two 32-bit halves and moved on by
 * AdvanceOffset only after a sector went through. The alias helpers work only on the map at
 * DeviceMap::DefaultPath and take no link.
 */
#include "driver_engine/io/driver_io.h"

#include <unistd.h>

#include <string.h>
#include <cstring>
#include <memory>

#include "driver_engine/io/driver_paths.h"
#include "driver_engine/protocol/device_map.h"

namespace vesp::driver {

using namespace protocol;

namespace {

// Added to the process id to form the alias name; pid 1000, for example, gives TWLformat7417.
constexpr uint32_t kFormatAliasBase = 6417;

// File and sector requests share their head; both are wiped after use since they carry
// header bytes.
template <typename Request>
std::unique_ptr<Request> NewRequest(uint32_t operation, const char* path, uint32_t length,
                                    uint32_t offsetLow, uint32_t offsetHigh) {
  // The memset also clears padding, so no stale heap bytes go to the driver. A path that cannot be
  // encoded returns nullptr before the data field is touched.
  auto request = std::make_unique<Request>();
  std::memset(request.get(), 0, sizeof(Request));
  request->operation = operation;
  request->one = 1;
  request->offsetLow = offsetLow;
  request->offsetHigh = offsetHigh;
  request->length = length;
  if (!FillRequestPath(path, request->path, true)) return nullptr;
  return request;
}

template <typename Request>
void Wipe(std::unique_ptr<Request>& request) {
  // explicit_bzero is not removed as a dead store before the free, so header bytes do not stay in
  // freed memory.
  if (request) explicit_bzero(request.get(), sizeof(Request));
}

void AdvanceOffset(uint32_t& low, uint32_t& high, uint32_t by) {
  // The halves are joined before adding so the carry reaches high: low 0xFFFFFE00, high 0, by 512
  // gives low 0, high 1.
  uint64_t offset = (static_cast<uint64_t>(high) << 32 | low) + by;
  low = static_cast<uint32_t>(offset);
  high = static_cast<uint32_t>(offset >> 32);
}

bool SendSector(SectorRequest& request, DriverLink& link) {
  // A short transfer counts as a failure, even when the send itself succeeded.
  return link.Send(kIoctlSector, request) && request.bytesDone == kSectorBytes;
}

}  // namespace

bool DriverPathCheck(const char* path, PathCheckRecord& record, DriverLink& link) {
  std::memset(&record, 0, sizeof record);
  if (!FillRequestPath(path, record.path, false)) return false;
  uint32_t returned = 0;
  bool answered = link.Send(kIoctlPathCheck, record, &returned);
  return answered || returned == kPathCheckPresentBytes;
}

bool IsDevicePathPresent(const char* path, DriverLink& link) {
  if (path == nullptr || !HasDevicePrefix(path)) return false;
  PathCheckRecord record{};
  return DriverPathCheck(path, record, link);
}

std::optional<FileIdentity> DriverFileIdentity(const char* path, DriverLink& link) {
  if (path == nullptr || !link.IsOpen()) return std::nullopt;
  FileIdentityRecord record{};
  if (!FillRequestPath(path, record.path, true)) return std::nullopt;
  uint32_t returned = 0;
  // A reply of any size other than the whole record is refused, so device and inode never come
  // from a partial answer.
  if (!link.Send(kIoctlFileIdentity, record, &returned) || returned != sizeof record) {
    return std::nullopt;
  }
  return FileIdentity{static_cast<dev_t>(record.device), static_cast<ino_t>(record.inode)};
}

int32_t SendFileRequest(FileRequest& request, DriverLink& link) {
  // A closed link and a failed send both give 17, so the status alone cannot tell them apart.
  if (!link.IsOpen()) return 17;
  return link.Send(kIoctlFile, request) ? 0 : 17;
}

bool DriverReadFile(const char* path, void* buffer, uint32_t length, uint32_t offsetLow,
                    uint32_t offsetHigh, DriverLink& link) {
  if (path == nullptr || buffer == nullptr || !link.IsOpen() || length == 0 ||
      length > kMaxFileRequestData) {
    return false;
  }
  auto request = NewRequest<FileRequest>(kOperationRead, path, length, offsetLow, offsetHigh);
  if (!request) return false;
  bool ok = SendFileRequest(*request, link) == 0 && request->bytesDone == length;
  // The buffer is written only after a complete transfer; on any failure it keeps its old
  // contents.
  if (ok) std::memcpy(buffer, request->data, length);
  Wipe(request);
  return ok;
}

bool DriverWriteFile(const char* path, const void* source, uint32_t length, uint32_t offsetLow,
                     uint32_t offsetHigh, DriverLink& link) {
  if (path == nullptr || source == nullptr || !link.IsOpen() || length == 0 ||
      length > kMaxFileRequestData) {
    return false;
  }
  auto request = NewRequest<FileRequest>(kOperationWrite, path, length, offsetLow, offsetHigh);
  if (!request) return false;
  std::memcpy(request->data, source, length);
  bool ok = SendFileRequest(*request, link) == 0 && request->bytesDone == length;
  Wipe(request);
  return ok;
}

bool DriverReadSectors(const char* path, void* buffer, uint32_t offsetLow, uint32_t offsetHigh,
                       DriverLink& link) {
  if (path == nullptr || buffer == nullptr || !link.IsOpen()) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t filled = 0;
  // The loop counts requests, not sectors. A failed request leaves the offset unchanged, so one
  // failure ends with 17 filled and false.
  for (uint32_t attempt = 0; attempt < kReadSectorsCount; ++attempt) {
    auto request =
        NewRequest<SectorRequest>(kOperationRead, path, kSectorBytes, offsetLow, offsetHigh);
    if (!request) return false;
    if (SendSector(*request, link)) {
      // filled, not attempt, chooses the destination, so the sectors land one after another even
      // after a retry.
      std::memcpy(out + filled * kSectorBytes, request->data, kSectorBytes);
      ++filled;
      AdvanceOffset(offsetLow, offsetHigh, kSectorBytes);
    }
    Wipe(request);
  }
  return filled == kReadSectorsCount;
}

bool DriverWriteSectors(const char* path, const void* source, uint32_t count, uint32_t offsetLow,
                        uint32_t offsetHigh, DriverLink& link) {
  // Zero sectors succeed before any check, even with a null path or a closed link.
  if (count == 0) return true;
  if (path == nullptr || source == nullptr || !link.IsOpen()) return false;
  const auto* in = static_cast<const uint8_t*>(source);
  for (uint32_t sector = 0; sector < count; ++sector) {
    auto request =
        NewRequest<SectorRequest>(kOperationWrite, path, kSectorBytes, offsetLow, offsetHigh);
    if (!request) return false;
    std::memcpy(request->data, in + sector * kSectorBytes, kSectorBytes);
    bool ok = SendSector(*request, link);
    Wipe(request);
    // The sectors before the failing one stay written; the caller learns only false.
    if (!ok) return false;
    AdvanceOffset(offsetLow, offsetHigh, kSectorBytes);
  }
  return true;
}

int32_t DefineFormatAlias(const char* targetPath, std::string& name, std::string& devicePath) {
  if (targetPath == nullptr || targetPath[0] == '\0') return 6053;
  std::optional<std::string> mapPath = DeviceMap::DefaultPath();
  if (!mapPath) return 6053;
  // name is set before the map update, so it holds the alias name even when 6053 is returned.
  name = "TWLformat" + std::to_string(static_cast<unsigned long>(getpid()) + kFormatAliasBase);
  struct Change {
    std::string name;
    std::string target;
  } change{name, targetPath};
  bool defined = UpdateDeviceMap(
      *mapPath,
      [](DeviceMap& map, const void* context) {
        const auto* what = static_cast<const Change*>(context);
        map.SetAlias(what->name, what->target);
        return true;
      },
      &change);
  if (!defined) return 6053;
  devicePath = "\\\\.\\" + name;
  return 0;
}

bool RemoveFormatAlias(const std::string& name) {
  std::optional<std::string> mapPath = DeviceMap::DefaultPath();
  if (!mapPath) return false;
  return UpdateDeviceMap(
      *mapPath,
      [](DeviceMap& map, const void* context) {
        map.RemoveAlias(*static_cast<const std::string*>(context));
        return true;
      },
      &name);
}

std::string HostPathOfDevice(const std::string& devicePath) {
  // A host path is returned as it is, without looking at the map.
  if (!devicePath.empty() && devicePath[0] == '/') return devicePath;
  std::string name = devicePath;
  if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
  std::optional<std::string> mapPath = DeviceMap::DefaultPath();
  if (!mapPath) return std::string();
  DeviceMap map = DeviceMap::Load(*mapPath);
  const DeviceEntry* device = map.FindDevice(name);
  return device != nullptr ? device->hostPath : std::string();
}

}  // namespace vesp::driver
