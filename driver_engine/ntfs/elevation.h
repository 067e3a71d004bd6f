// Whether formatting and mounting need more rights than the process has. On this system
// user account control is off and the effective user 0 counts as the administrator.
#pragma once

namespace vesp::ntfs {

bool IsUacEnabled();
bool IsElevationNeeded();

}  // namespace vesp::ntfs
