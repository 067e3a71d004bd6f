// The volume's sticky last-error codes: every failing operation of the FAT layer leaves
// one of these in the volume; success never clears it. They are the codes TWLGetLastError
// reports, so their numbers come from the engine's status header.
#pragma once

#include <cstdint>

#include "raw_engine/include/TWLRawStatus.h"

namespace vesp::raw {

enum FatErrorCode : int32_t {
  kFatOk = TWL_ERROR_NONE,
  kFatNoMemory = TWL_ERROR_OUT_OF_MEMORY,             // a stream's cluster buffer cannot be had
  kFatChainMismatch = TWL_ERROR_CHAIN_SIZE_MISMATCH,  // cluster chain and file size disagree
  kFatNameExists = TWL_ERROR_NAME_EXISTS,
  kFatIoError = TWL_ERROR_DISK_IO,  // a sector read or write failed
  kFatInvalidName =
      TWL_ERROR_INVALID_NAME,  // empty path, refused name, missing folder while creating
  kFatInvalidArgument = TWL_ERROR_INVALID_ARGUMENT,  // seek origin or time selector out of range
  kFatVolumeFull = TWL_ERROR_VOLUME_FULL,
  kFatCorrupt = TWL_ERROR_FAT_CORRUPT,  // FAT structure corrupt: broken or looping chain, bad value
  kFatNotFound = TWL_ERROR_NOT_FOUND,
};

}  // namespace vesp::raw
