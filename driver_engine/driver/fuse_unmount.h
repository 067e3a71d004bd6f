// Taking a FUSE mount of the driver's away from its mount point.
#pragma once

#include <sys/types.h>

#include <string>

namespace vesp::driver {

// True while the mount with this device number is still at mountPoint.
bool IsMountedAt(const std::string& mountPoint, dev_t mountDevice);

// Unmounts through the system: as root directly, otherwise through fusermount3. 0 done,
// EBUSY when files are open on it, another errno otherwise. lazy detaches at once.
int SystemUnmount(const std::string& mountPoint, bool lazy);

// Cuts the connection of the mount with this device number through the system's fuse
// control folder (where it is mounted): every pending and later call on it fails.
void AbortFuseConnection(dev_t mountDevice);

}  // namespace vesp::driver
