// The volume's sticky last-error codes: every failing operation of the FAT layer leaves
// one of these in the volume; success never clears it.
#pragma once

#include <cstdint>

namespace VespRawDetail {

enum FatErrorCode : int32_t {
    kFatOk = 0,
    kFatNoMemory = 1,        // a stream's cluster buffer cannot be had
    kFatChainMismatch = 2,   // cluster chain and file size disagree
    kFatNameExists = 4,
    kFatIoError = 5,         // a sector read or write failed
    kFatInvalidName = 6,     // empty path, refused name, missing folder while creating
    kFatInvalidArgument = 7, // seek origin or time selector out of range
    kFatVolumeFull = 8,
    kFatCorrupt = 9,         // FAT structure corrupt: broken or looping chain, bad value
    kFatNotFound = 12,
};

}  // namespace VespRawDetail
