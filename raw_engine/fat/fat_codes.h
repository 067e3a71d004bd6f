// The volume's sticky last-error codes: every failing operation of the FAT layer leaves
// one of these in the volume; success never clears it.
//
// Each code names the cause where the failure was found. Most are the very codes
// TWLGetLastError reports, so their numbers come from the engine's status header; the
// causes below them are told apart inside the engine only, and each boundary maps them
// once: the exports (raw_engine/fsapi/exported_codes.h) to the code they have always
// reported for it, the mount (fat_fuse_names.cpp) to the errno a local FAT file system
// gives.
#pragma once

#include <cstdint>

#include "raw_engine/include/TWLRawStatus.h"

namespace VespRawDetail {

enum FatErrorCode : int32_t {
  kFatOk = TWL_ERROR_NONE,
  kFatNoMemory = TWL_ERROR_OUT_OF_MEMORY,             // a stream's cluster buffer cannot be had
  kFatChainMismatch = TWL_ERROR_CHAIN_SIZE_MISMATCH,  // cluster chain and file size disagree
  kFatNameExists = TWL_ERROR_NAME_EXISTS,
  kFatIoError = TWL_ERROR_DISK_IO,                   // a sector read or write failed
  kFatInvalidName = TWL_ERROR_INVALID_NAME,          // empty path, refused name
  kFatInvalidArgument = TWL_ERROR_INVALID_ARGUMENT,  // seek origin or time selector out of range
  kFatVolumeFull = TWL_ERROR_VOLUME_FULL,            // no free cluster
  kFatCorrupt = TWL_ERROR_FAT_CORRUPT,  // FAT structure corrupt: broken or looping chain, bad value
  kFatNotFound = TWL_ERROR_NOT_FOUND,

  // Causes the exports report under one of the codes above.
  kFatFolderMissing = 0x1000,  // the folder a new entry goes into is not there: no such
                               // entry, a file, or a path that cannot be resolved (exported 6)
  kFatFolderFull,              // no room for the entry's slots: a full fixed root, or a folder
                               // at 65,536 entries (exported 5)
  kFatReadOnly,                // a write to a volume opened read-only (exported 5)
  kFatBadGeometry,             // the boot sector describes no volume this layer serves; the
                               // rule that refused it is a `GeometryRule` (fat_geometry.h)
  // A rename onto an entry it may not replace (exported 4): a folder for a file, a file
  // for a folder, a folder that holds entries.
  kFatTargetIsFolder,
  kFatTargetIsFile,
  kFatFolderNotEmpty,
};

}  // namespace VespRawDetail
