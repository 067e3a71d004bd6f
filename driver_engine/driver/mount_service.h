// What the driver does with mount, unmount, list and password-cache requests. The
// stand-in answers them through this interface so that a service which serves mounted
// containers (through FUSE) can take its place without touching the request handling.
#pragma once

#include <cstdint>

#include "driver_engine/protocol/driver_protocol.h"

namespace vesp::driver {

class MountService {
 public:
  virtual ~MountService() = default;
  // Fills record.status: 0 mounted, else the failure status for the caller.
  virtual void Mount(protocol::MountRecord& record) = 0;
  // Fills record.status: 0 unmounted, 7 busy, else a failure.
  virtual void Unmount(protocol::UnmountRecord& record) = 0;
  // Fills the caller's buffer of kMountedDrivesBytes bytes.
  virtual void ListMounted(uint8_t* buffer) = 0;
  // True when the cached passwords were dropped.
  virtual bool KillPasswordCache() = 0;
};

// Serves no mounts: every mount is refused with 5000 (not available), no drive is mounted.
class NoMountService final : public MountService {
 public:
  void Mount(protocol::MountRecord& record) override;
  void Unmount(protocol::UnmountRecord& record) override;
  void ListMounted(uint8_t* buffer) override;
  bool KillPasswordCache() override;
};

}  // namespace vesp::driver
