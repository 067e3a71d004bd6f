// Test helper: opens a key slot of a container the engine made and writes the decrypted
// volume into a plain image that outside tools can check.
#pragma once

#include <cstdint>
#include <string>

namespace vesp::creation::testing {

struct DecryptedVolume {
  int slotResult = -1;  // OpenKeySlot's result
  int32_t version = 0;
  int32_t cipher = 0;
  uint64_t dataStart = 0;     // sectors, as the key block records it
  uint64_t volumeOffset = 0;  // bytes from the file start
  uint8_t tweakKey[32] = {};
  uint8_t dataKey[32] = {};
};

// Decrypts volumeSectors sectors of the volume slot `slot` opens into imagePath.
DecryptedVolume DecryptVolume(const std::string& containerPath, uint64_t containerOffset,
                              const char* password, int slot, uint64_t volumeSectors,
                              const std::string& imagePath);

}  // namespace vesp::creation::testing
