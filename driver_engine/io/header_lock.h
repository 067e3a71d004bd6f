// A lock that serialises the engine's read-modify-write of one container's header.
//
// Password changes and property writes each read the header through the driver, change
// part of it and write it back whole; two of them at once would let the later write undo
// the earlier one. Writers hold the lock exclusively from their read to their write,
// readers hold it shared, so that they never see a header half written.
//
// The lock is a flock on a file of the private runtime folder named after the device and
// inode of the very file the driver reads and writes for the operation (the driver names
// it, see AcquireServed), not on the container itself: the driverless engine holds the
// container's own flock while a volume is open and a mount holds its record lock, and
// neither must keep a password change out.
#pragma once

#include <cstdint>
#include <optional>

#include "driver_engine/io/safe_open.h"
#include "driver_engine/link/driver_link.h"

namespace vesp::driver {

class HeaderLock {
 public:
  enum class Mode { kShared, kExclusive };
  enum class Result {
    kLocked,      // held until the object goes or Release
    kNoIdentity,  // the container cannot be named on this machine; nothing to lock
    kFailed,      // held elsewhere past the wait, or the lock file cannot be had
  };

  HeaderLock() = default;
  ~HeaderLock() { Release(); }
  HeaderLock(const HeaderLock&) = delete;
  HeaderLock& operator=(const HeaderLock&) = delete;

  // Locks the container that path names (a host path, relative ones against the working
  // folder, or a \Device name of the device map). Waits a bounded time for another holder.
  Result Acquire(const char* path, Mode mode);
  // Locks the file with this device and inode.
  Result Acquire(const FileIdentity& identity, Mode mode);
  // Locks the file the driver serves the path from on this link's connection, which from
  // now on reaches no other file for the link. kFailed when the driver names none.
  Result AcquireServed(const char* path, Mode mode, DriverLink& link);
  // The file locked, while held.
  std::optional<FileIdentity> identity() const { return identity_; }
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::optional<FileIdentity> identity_;
};

// How long Acquire waits for another holder (10 s unless a test changes it).
void SetHeaderLockWaitMs(uint32_t milliseconds);

}  // namespace vesp::driver
