#include "driver_engine/driver/mount_service.h"

#include <cstring>

namespace vesp::driver {

void NoMountService::Mount(protocol::MountRecord& record) { record.status = 5000; }

// No drive is mounted, so none can be unmounted: "not found".
void NoMountService::Unmount(protocol::UnmountRecord& record) { record.status = 6; }

void NoMountService::ListMounted(uint8_t* buffer) {
  std::memset(buffer, 0, protocol::kMountedDrivesBytes);
}

bool NoMountService::KillPasswordCache() { return true; }

}  // namespace vesp::driver
