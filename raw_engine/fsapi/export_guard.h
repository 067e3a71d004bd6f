// The frame around every export body: resolve the handle, take the volume's lock, run the
// body, and turn anything thrown into the export's failure result (an allocation failure
// is recorded as the volume's out-of-memory code).
#pragma once

#include "raw_engine/fat/fat_file.h"
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fsapi/handle_registry.h"

#include <mutex>
#include <new>

namespace VespRawDetail {

template <class Result, class Body>
Result WithVolume(TWLVolumeHandle handle, Result failure, Body&& body) noexcept {
  try {
    const auto mounted = Volumes().Find(handle);
    if (!mounted) return failure;
    std::lock_guard<std::mutex> guard(mounted->lock);
    if (!mounted->volume) return failure;
    try {
      return body(*mounted->volume);
    } catch (const std::bad_alloc&) {
      mounted->volume->SetLastError(TWL_ERROR_OUT_OF_MEMORY);
    }
  } catch (...) {}
  return failure;
}

template <class Body>
void WithVolume(TWLVolumeHandle handle, Body&& body) noexcept {
  WithVolume(handle, 0, [&](FatVolume& volume) {
    body(volume);
    return 0;
  });
}

// Runs the body on an open file of a live volume, under that volume's lock.
template <class Result, class Body>
Result WithFile(TWLFileHandle handle, Result failure, Body&& body) noexcept {
  try {
    const auto open = Files().Find(handle);
    if (!open) return failure;
    std::lock_guard<std::mutex> guard(open->owner->lock);
    if (!open->file || !open->owner->volume) return failure;
    try {
      return body(*open->owner->volume, *open->file);
    } catch (const std::bad_alloc&) {
      open->owner->volume->SetLastError(TWL_ERROR_OUT_OF_MEMORY);
    }
  } catch (...) {}
  return failure;
}

}  // namespace VespRawDetail
