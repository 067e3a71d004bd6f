/*
 * Adapts a KeyContext for the layout writer. Freshness checks and sector encryption go straight to
 * the crypto core, and UseThrowawayKey replaces keys in place with random ones.
 */
#include "driver_engine/create/creation_key.h"

#include "crypto_core/cipher/cipher_dispatch.h"
#include "crypto_core/cipher/sector_modes.h"
#include "crypto_core/format/random_pool.h"
#include "platform/secure_memory.h"

namespace vesp::creation {

bool CreationKey::EntropyIsFresh() { return crypto::CheckRandomPoolFresh() == 0; }

void CreationKey::EncryptSectors(uint8_t* data, uint64_t firstSectorNumber, uint64_t count) {
  crypto::EncryptSectors(context_.get(), data, firstSectorNumber, count);
}

int32_t CreationKey::UseThrowawayKey() {
  crypto::KeyContext* c = context_.get();
  // The tweak key is replaced before the data key is drawn, so a failure on the second draw
  // returns with the tweak already changed.
  if (crypto::GetRandomBytes(c->tweakKey, sizeof c->tweakKey) != 0) return kStatusStaleEntropy;
  uint8_t dataKey[32];
  // Wipes the local data key on every return.
  platform::ScopedWipe wipe(dataKey, sizeof dataKey);
  if (crypto::GetRandomBytes(dataKey, sizeof dataKey) != 0) return kStatusStaleEntropy;
  crypto::SetupCipherKey(c->cipher, dataKey, &c->blowfishSchedule, c->dataKeySchedule);
  return 0;
}

}  // namespace vesp::creation
