// The driver is started from whatever program loaded the engine; none of that program's
// open files belong to it.
#pragma once

namespace vesp::driver {

// Closes every descriptor from 3 up. close_range does it at once where the kernel has it;
// elsewhere (or when it fails, or when useCloseRange is false, as the tests ask) the open
// descriptors are found in /proc/self/fd, or when that cannot be read every number below
// the descriptor limit is closed.
void CloseInheritedDescriptors(bool useCloseRange = true);

}  // namespace vesp::driver
