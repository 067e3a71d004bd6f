// The file-handle functions: reading, writing, seeking, truncating and closing an open file.
#include "raw_engine/fat/fat_file.h"
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fsapi/export_guard.h"

using VespRawDetail::CFile;
using VespRawDetail::FatVolume;
using VespRawDetail::Files;
using VespRawDetail::WithFile;

extern "C" {

// Returns the byte count that file.Read reports. A zero count returns 0 before the buffer is
// checked. A null buffer with a nonzero count records TWL_ERROR_INVALID_ARGUMENT, and an unknown
// handle gives 0 through WithFile.
uint32_t TWLFileRead(TWLFileHandle handle, void* buffer, uint32_t count) {
  return WithFile(handle, uint32_t{0}, [&](FatVolume& volume, CFile& file) -> uint32_t {
    if (count == 0) return 0;
    if (buffer == nullptr) {
      volume.SetLastError(TWL_ERROR_INVALID_ARGUMENT);
      return 0;
    }
    return file.Read(buffer, count);
  });
}

uint32_t TWLFileWrite(TWLFileHandle handle, const void* buffer, uint32_t count) {
  return WithFile(handle, uint32_t{0}, [&](FatVolume& volume, CFile& file) -> uint32_t {
    if (count == 0) return 0;
    if (buffer == nullptr) {
      volume.SetLastError(TWL_ERROR_INVALID_ARGUMENT);
      return 0;
    }
    // The write is all or nothing: it reports the full count when file.Write succeeds and 0 when
    // it fails.
    return file.Write(buffer, count) ? count : 0;
  });
}

uint32_t TWLFileSeek(TWLFileHandle handle, int32_t offset, uint32_t origin) {
  return WithFile(handle, uint32_t{0}, [&](FatVolume&, CFile& file) -> uint32_t {
    return VespRawDetail::SeekFile(file, offset, origin);
  });
}

uint8_t TWLFileTruncate(TWLFileHandle handle) {
  return WithFile(handle, uint8_t{0},
                  [&](FatVolume&, CFile& file) -> uint8_t { return file.Truncate() ? 1 : 0; });
}

// The handle leaves the file table first, so no later call can find it. The file is then destroyed
// under its volume's lock, while that volume cannot be changed by another export.
void TWLFileClose(TWLFileHandle handle) {
  try {
    const auto open = Files().Remove(handle);
    if (!open) return;
    std::lock_guard<std::mutex> guard(open->owner->lock);
    // Destroying the file writes its size into its entry when it changed.
    open->file.reset();
  } catch (...) {}
}

}  // extern "C"
