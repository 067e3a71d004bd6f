// Asking the driver what a mounted drive shows: its decrypted sectors as one file (before
// a format) or its file system again (after it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesp::ntfs {

// The path of the drive's raw view; nullopt when the driver does not answer or refuses
// (the drive is not one of its mounts, or files are open on it).
std::optional<std::string> RequestRawView(uint32_t driveIndex);
// Asks the driver to serve the file system the drive's sectors now hold; true when it did.
bool RequestFileSystemView(uint32_t driveIndex);

}  // namespace vesp::ntfs
