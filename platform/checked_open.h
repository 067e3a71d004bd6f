// Opening a file only after its type has been seen: the name is first taken with O_PATH,
// which opens nothing behind it (a device's driver is never reached), the inode is
// examined, and only an accepted one is opened for real, through that very descriptor.
#pragma once

#include <sys/stat.h>

#include <string>

namespace vesp::platform {

enum CheckedKinds : unsigned {
  kAcceptRegularFile = 1u << 0,
  kAcceptBlockDevice = 1u << 1,
};

// Opens path with flags (O_CREAT and O_EXCL are not allowed here) when it names an inode of
// one of the accepted kinds; with followLinks false a link as the last component is refused
// (ELOOP). On success the descriptor (always close-on-exec) and, when info is not null, the
// inode's fstat; else -1 with errno set (EINVAL for a kind that is not accepted).
int OpenCheckedFile(const std::string& path, int flags, unsigned kinds, bool followLinks,
                    struct stat* info);
// The same for the entry name (one component, no slash) of the folder descriptor folder
// (an O_PATH one will do); a link there is always refused (ELOOP).
int OpenCheckedFileAt(int folder, const std::string& name, int flags, unsigned kinds,
                      struct stat* info);
// The same for the inode behind an O_PATH descriptor (left open), as a walk that followed a
// link of the proc file system hands it over.
int OpenCheckedHandle(int handle, int flags, unsigned kinds, struct stat* info);

// The one open of a container file, for both engines and the driver stand-in: a regular
// file or a block device only, seen before anything is opened; for reading, or for reading
// and writing with writable. A read follows every link. A write is refused (EACCES) when a
// link anywhere on the way, in a folder or at the end, is neither the caller's nor root's
// (platform/path_walk.h), as whoever owns a link decides where it leads. The open never
// blocks and never makes a terminal ours; the descriptor is close-on-exec and blocking.
// -1 with errno set otherwise.
int OpenContainerFile(const std::string& path, bool writable, struct stat* info);

}  // namespace vesp::platform
