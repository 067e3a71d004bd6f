// Load and unload work of util.so: the supported-system marker, the processor-AES switch
// of the ciphers, and the entropy pool.
#include "cipher/cipher_dispatch.h"
#include "driver_engine/system/engine_flags.h"
#include "driver_engine/system/system_version.h"

namespace {

__attribute__((constructor)) void OnLibraryLoad() {
  using namespace vesp::driver;
  try {
    if (!IsWindowsXPOrLater()) {
      SetSupportedMarker(-1);
      return;
    }
    SetSupportedMarker(kMarkerSupported);
    vesp::crypto::SetAesNiAllowed(!IsAesNiDisabled());
  } catch (...) {
    // Loading always succeeds; operations then answer as the marker says.
  }
}

__attribute__((destructor)) void OnLibraryUnload() {}

}  // namespace
