// What the file system that holds a path can do for containers: keep sparse files (only
// written ranges take space) and hold files larger than 4 GB. The answer comes from the
// file system's magic number (statfs) and, where that is not enough (FUSE, or a magic we do
// not know), from its type name in the mount table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesp::driver {

struct FileSystemTraits {
  bool sparseFiles = true;
  bool largeFiles = true;
};

// The traits a known magic number stands for; nullopt for FUSE and unknown magics.
std::optional<FileSystemTraits> TraitsOfMagic(uint64_t magic);
// The traits a mount-table type name stands for ("vfat", "fuse.exfat", "fuseblk.ntfs");
// nullopt when the name says nothing.
std::optional<FileSystemTraits> TraitsOfMountType(std::string_view type);

// One line of /proc/self/mountinfo: the device (major:minor) and the file-system type.
struct MountEntry {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string mountPoint;  // octal escapes undone
  std::string type;
};
// nullopt for a line that does not have the mountinfo form.
std::optional<MountEntry> ParseMountInfoLine(std::string_view line);
// The type name of the last mount of device major:minor in the mountinfo text; nullopt when
// none.
std::optional<std::string> MountTypeOfDevice(std::string_view mountInfo, uint32_t major,
                                             uint32_t minor);
// How many mounts the mountinfo text lists at exactly mountPoint (stacked layers count
// each).
int MountCountIn(std::string_view mountInfo, std::string_view mountPoint);
// /proc/self/mountinfo as it reads now; empty when it cannot be read.
std::string ReadMountInfo();

// The file system that holds path: the path itself when it exists, else its nearest
// existing parent folder (a target that is yet to be made). 0 with traits; 90 for no path;
// 93 for a name that has no drive part here (a "\\server\share" or "\Device" name); 1 when
// nothing along the path can be examined.
int32_t FileSystemTraitsOf(const char* path, FileSystemTraits& traits);

// 0 when the drive of path keeps sparse files, -99 when it does not, else the status of
// FileSystemTraitsOf.
int32_t DriveSupportsSparseFiles(const char* path);

}  // namespace vesp::driver
