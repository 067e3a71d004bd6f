// Putting a FUSE session of the driver's at its mount point and taking it away again.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <functional>
#include <string>
#include <thread>

struct fuse;
struct fuse_operations;

namespace vesp::driver {

// A new FUSE session mounted at `where`, visible to the driver's own user only (no
// allow_other; the kernel checks the modes); nullptr when it cannot be made or mounted.
fuse* MountFuseSession(const std::string& where, const char* fsname, bool readOnly,
                       const fuse_operations& operations, void* userData);

// Takes the mount with this device number away from `where`: 0 when done (also when it is
// gone already), 7 while files are open on it and force is not set, 1 otherwise.
// `unmounted` turns true once the mount is gone.
int32_t UnmountSession(const std::string& where, dev_t mountDevice, bool force, bool& unmounted);

// True while the mount with this device number is still at mountPoint.
bool IsMountedAt(const std::string& mountPoint, dev_t mountDevice);

// Unmounts through the system: as root directly, otherwise through fusermount3. 0 done,
// EBUSY when files are open on it, another errno otherwise. lazy detaches at once.
int SystemUnmount(const std::string& mountPoint, bool lazy);

// How many mounts the system lists at exactly `mountPoint` (stacked layers count each).
int MountCountAt(const std::string& mountPoint);

// Cuts the connection of the mount with this device number through the system's fuse
// control folder (where it is mounted): every pending and later call on it fails.
void AbortFuseConnection(dev_t mountDevice);

// The last step of a session's teardown, once its loop was asked to end (unmounted, or its
// connection cut): joins the loop and closes the session's own connection, never reaching a
// later mount at the same place. False when the loop is still blocked in the kernel after
// `waitMs`: its thread is let go and keeps `session` and all the loop uses, which the caller
// must then leave alive; the process's end cuts the connection.
bool CloseFuseSession(fuse*& session, std::thread& loop, dev_t mountDevice,
                      const std::function<bool(int waitMs)>& waitForEnd, int waitMs);

}  // namespace vesp::driver
