// How the open and close functions hand a mounted volume to the exported file-system
// interface and take it back. Internal to TWLRawEngine.so.
#pragma once

#include "raw_engine/include/IRawVespVolume.h"
#include "raw_engine/include/TWLRawEngine.h"

#include <memory>

namespace VespRawDetail {

class FatVolume;

// Takes over a mounted volume (with the source it owns) and returns its handle. When no
// handle can be given out the volume and its source are destroyed and -1 comes back.
TWLVolumeHandle RegisterVolume(std::unique_ptr<FatVolume> volume) noexcept;

// Ends a volume's life: its open files are closed (their sizes written), its find
// searches end, the volume is torn down, and its source is handed back to be destroyed
// last. Null for -1, 0, closed and foreign handles, and for a volume that owned no source.
std::unique_ptr<IRawVespVolume> CloseVolume(TWLVolumeHandle handle) noexcept;

// CloseVolume, then the source destroyed (what VespClose does).
void UnregisterVolume(TWLVolumeHandle handle) noexcept;

}  // namespace VespRawDetail
