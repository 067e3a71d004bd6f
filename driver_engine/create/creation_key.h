// The key of the volume being written: the locked KeyContext a key slot made, serving the
// layout writer.
#pragma once

#include <cstdint>

#include "crypto_core/cipher/key_context.h"
#include "driver_engine/create/fat_layout_writer.h"

namespace vesp::creation {

class CreationKey : public LayoutKey {
 public:
  explicit CreationKey(crypto::KeyContext* context) : context_(context) {}

  bool EntropyIsFresh() override;
  void EncryptSectors(uint8_t* data, uint64_t firstSectorNumber, uint64_t count) override;
  // New random tweak key, and data-cipher schedules from new random bytes; the LRW table
  // and the XTS tweak schedule stay.
  int32_t UseThrowawayKey() override;

  crypto::KeyContext* context() const { return context_.get(); }

 private:
  crypto::KeyContextOwner context_;
};

}  // namespace vesp::creation
