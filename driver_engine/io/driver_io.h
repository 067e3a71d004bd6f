// Reading and writing container bytes and sectors through the driver, the driver-side
// presence test and the DOS-device alias for raw access. Each transfer helper answers only
// true or false; callers pick the status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "driver_engine/io/safe_open.h"
#include "driver_engine/link/driver_link.h"
#include "driver_engine/protocol/driver_protocol.h"

namespace vesp::driver {

// Sends the path in a path-check record; true when the driver counts it present (the
// request succeeds, or fails reporting exactly 32 bytes).
bool DriverPathCheck(const char* path, protocol::PathCheckRecord& record, DriverLink& link);
// False for a null path or one without the \Device prefix, else DriverPathCheck.
bool IsDevicePathPresent(const char* path, DriverLink& link);

// length bytes (1 to 5632) at the 64-bit offset; true when the driver moved all of them.
bool DriverReadFile(const char* path, void* buffer, uint32_t length, uint32_t offsetLow,
                    uint32_t offsetHigh, DriverLink& link);
bool DriverWriteFile(const char* path, const void* source, uint32_t length, uint32_t offsetLow,
                     uint32_t offsetHigh, DriverLink& link);

inline constexpr uint32_t kReadSectorsCount = 18;
// Exactly 18 requests of one sector each into a 9216-byte buffer; a failed request does
// not advance, so the next asks for the same sector again. True only when all 18 worked.
bool DriverReadSectors(const char* path, void* buffer, uint32_t offsetLow, uint32_t offsetHigh,
                       DriverLink& link);
// count sectors, one request each; stops at the first failure.
bool DriverWriteSectors(const char* path, const void* source, uint32_t count, uint32_t offsetLow,
                        uint32_t offsetHigh, DriverLink& link);

// The device and inode of the file the driver serves the path from for the rest of this
// link's connection (every later request on the link that names the path reaches that same
// file, or fails; a write to a file behind a link someone else made fails). nullopt when
// the driver cannot name one.
std::optional<FileIdentity> DriverFileIdentity(const char* path, DriverLink& link);

// 17 when the link is closed or the request fails, else 0.
int32_t SendFileRequest(protocol::FileRequest& request, DriverLink& link);

// Makes "TWLformat<pid + 6417>" an alias of the target path in the device map; name and
// devicePath ("\\.\TWLformat...") receive the names. 6053 when it cannot be defined.
int32_t DefineFormatAlias(const char* targetPath, std::string& name, std::string& devicePath);
// Removes the alias again (every way out of its user calls this).
bool RemoveFormatAlias(const std::string& name);
// The host file behind "\\.\<alias>", a \Device name or a host path; empty when none.
std::string HostPathOfDevice(const std::string& devicePath);

}  // namespace vesp::driver
