/*
 * Reads and writes the engine flag word in the current user's key-value store and answers whether
 * the processor's AES instructions may be used. The hardware check and the stored switch are each
 * cached in a process-wide atomic the first time they are asked.
 */
#include "driver_engine/system/engine_flags.h"

#include <atomic>

#include "crypto_core/cipher/aes_ni.h"
#include "platform/kv_store.h"

namespace vesp::driver {
namespace {

// -1 not asked yet, else the answer.
std::atomic<int> cachedHardware{-1};
std::atomic<int> cachedDisabled{-1};

}  // namespace

bool ReadEngineFlags(uint32_t& flags) {
  std::optional<uint32_t> value = platform::KvStore::ForCurrentUser().ReadDword(kEngineFlagsKey);
  if (!value) return false;
  flags = *value;
  return true;
}

bool WriteEngineFlags(uint32_t flags) {
  return platform::KvStore::ForCurrentUser().WriteDword(kEngineFlagsKey, flags);
}

bool IsAesNiDisabled() {
  int cached = cachedDisabled.load();
  if (cached < 0) {
    uint32_t flags = 0;
    // A missing or unreadable flag word counts as 0, so processor AES stays on.
    if (!ReadEngineFlags(flags)) flags = 0;
    cached = (flags & kFlagNoAesNi) != 0 ? 1 : 0;
    cachedDisabled.store(cached);
  }
  return cached == 1;
}

int32_t AesNiHardwarePresent() {
  int cached = cachedHardware.load();
  if (cached < 0) {
    cached = crypto::HasAesNiInstructions() == 1 ? 1 : 0;
    cachedHardware.store(cached);
  }
  return cached;
}

int32_t AesNiEnabled() { return AesNiHardwarePresent() == 1 && !IsAesNiDisabled() ? 1 : 0; }

int32_t EnableOrDisableAesNi(int32_t enable) {
  // No elevation is ever needed here (no UAC), so the switch goes straight to the store.
  uint32_t flags = 0;
  if (!ReadEngineFlags(flags)) flags = 0;
  // Only bit 0 changes; the other bits read from the store are written back as they were, and a
  // missing word starts from 0.
  if (enable != 0)
    flags &= ~kFlagNoAesNi;
  else
    flags |= kFlagNoAesNi;
  // -99 when the store refuses the write.
  return WriteEngineFlags(flags) ? 0 : -99;
}

}  // namespace vesp::driver
