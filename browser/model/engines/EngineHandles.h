// The driverless engine's handles as the browser holds them: each closed however the step
// that opened it is left.
#pragma once

#include "browser/model/engines/TWLFlatEngine.h"

namespace vesp::browser {

// An open container file.
struct VolumeFile {
  TTWLFlatEngine& engine;
  TWLFileHandle handle;
  void Close() {
    if (handle != TWL_INVALID_FILE) engine.TWLFileClose(handle);
    handle = TWL_INVALID_FILE;
  }
  ~VolumeFile() { Close(); }
};

// A running find (TWLFindFirstA's record).
struct FindGuard {
  TTWLFlatEngine& engine;
  TWLFindData* find;
  ~FindGuard() {
    if (find) engine.TWLFindClose(find);
  }
};

}  // namespace vesp::browser
