// Load and unload work of util.so: the supported-system marker and the entropy pool.
#include "driver_engine/system/system_version.h"

namespace {

__attribute__((constructor)) void OnLibraryLoad() {
  using namespace vesp::driver;
  if (!IsWindowsXPOrLater()) {
    SetSupportedMarker(-1);
    return;
  }
  SetSupportedMarker(kMarkerSupported);
}

__attribute__((destructor)) void OnLibraryUnload() {}

}  // namespace
