// The codes the exports report for the FAT layer's causes: TWLGetLastError and the status
// of a find record give these, never a cause the engine keeps to itself.
#pragma once

#include <cstdint>

#include "raw_engine/fat/fat_codes.h"

namespace VespRawDetail {

// The code callers have always been given for `cause`: a missing folder while creating is
// an invalid name, a full folder and a write to a read-only volume are disk I/O errors, an
// entry a rename may not replace is a name that exists.
// Every other code is reported as it is.
constexpr int32_t ExportedCode(int32_t cause) {
  switch (cause) {
    case kFatFolderMissing:
      return TWL_ERROR_INVALID_NAME;
    case kFatTargetIsFolder:
    case kFatTargetIsFile:
    case kFatFolderNotEmpty:
      return TWL_ERROR_NAME_EXISTS;
    case kFatFolderFull:
    case kFatReadOnly:
    case kFatBadGeometry:
      return TWL_ERROR_DISK_IO;
    default:
      return cause;
  }
}

}  // namespace VespRawDetail
