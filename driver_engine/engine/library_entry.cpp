// Load and unload work of util.so: the supported-system marker, the processor-AES switch
// of the ciphers, and the entropy pool.
#include "cipher/cipher_dispatch.h"
#include "driver_engine/system/engine_flags.h"
#include "format/random_pool.h"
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
    vesp::crypto::StartRandomPool();
  } catch (...) {
    // Loading always succeeds; operations then answer as the marker says.
  }
}

// The pool's poll thread is joined here, before the library's code goes away.
__attribute__((destructor)) void OnLibraryUnload() {
  try {
    vesp::crypto::StopRandomPool();
  } catch (...) {
  }
}

}  // namespace
