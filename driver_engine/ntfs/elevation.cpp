#include "driver_engine/ntfs/elevation.h"

#include <unistd.h>

namespace vesp::ntfs {

// There is no policy that asks an administrator to confirm: the rights a process has are
// the rights it runs with.
bool IsUacEnabled() { return false; }

bool IsElevationNeeded() {
  if (geteuid() == 0) return false;  // counts as an elevated token
  return IsUacEnabled();
}

}  // namespace vesp::ntfs
