// Load and unload work of util.so: the supported-system marker, the processor-AES switch
// of the ciphers, and the entropy pool.
#include "crypto_core/cipher/cipher_dispatch.h"
#include "crypto_core/format/random_pool.h"
#include "driver_engine/link/supported_marker.h"
#include "driver_engine/system/engine_flags.h"
#include "driver_engine/system/system_version.h"

namespace {

// Stops (and joins) the pool when the library is unloaded or the process exits. Made
// right after the pool started, so that it is destroyed before the pool's own state: at
// process exit the C++ destructors of a library run before its destructor functions,
// and the pool's thread must be joined before its owner goes.
struct PoolStopper {
  ~PoolStopper() {
    try {
      vesp::crypto::StopRandomPool();
    } catch (...) {}
  }
};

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
    static PoolStopper stopper;
  } catch (...) {
    // Loading always succeeds; operations then answer as the marker says.
  }
}

}  // namespace
