// Paths as the engine hands them to the driver, and the small path helpers of the
// driver-mediated I/O.
//
// The driver runs in another working folder, so every relative path is made absolute
// against the engine's own working folder before it goes into a record. A path that does
// not fit a record's 260 characters is refused, never cut short.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "driver_engine/protocol/driver_protocol.h"

namespace vesp::driver {

// True when the path begins with \Device, compared without regard to case.
bool HasDevicePrefix(const char* path);

// The copy with every ASCII letter upper-cased.
std::string UpperCaseCopy(const char* source);

// The path as the driver is to see it: \Device and other backslash names unchanged,
// "\\server\share\x" as "UNC\server\share\x" when uncForm, absolute host paths unchanged,
// everything else joined to the working folder. nullopt for a null or empty path.
std::optional<std::string> RequestPathOf(const char* path, bool uncForm);

// Fills the record's path field with RequestPathOf(path); false, with the field zeroed,
// when there is no path, it is not valid UTF-8 or does not fit.
bool FillRequestPath(const char* path, uint8_t (&field)[protocol::kPathBytes], bool uncForm);

// True when FillRequestPath would succeed.
bool RequestPathFits(const char* path, bool uncForm);

// True when the path exists (any kind of entry) or can be opened for reading.
bool FileExists(const char* path);

// Size of the file at path; 0 when it is not found.
uint64_t GetFileSize64(const char* path);

}  // namespace vesp::driver
