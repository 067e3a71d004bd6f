// Test tool: turns a plain FAT image into a container file and a container back into a
// plain image, with the crypto core. Never linked into a product.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto_core/cipher/cipher_codes.h"

namespace vesp::testing {

struct SlotPassword {
  int slot = 1;          // 1..5
  std::string password;  // raw bytes, as the key derivation sees them
  // Non-zero: stored as the key block's slot byte instead of 9 + slot (a key block
  // that names another slot).
  uint8_t slotByteOverride = 0;
};

struct HiddenVolumeRecipe {
  std::string imagePath;  // plain image of the hidden volume
  std::string password;   // opens slot 2
  // Sectors from the container start; 0 puts the hidden volume at the end of the
  // outer volume.
  uint64_t dataStartSector = 0;
};

struct ContainerRecipe {
  int32_t version = 6;                   // 6, 5, 4 or 2
  int32_t cipherCode = VESP_CIPHER_AES;  // VESP_CIPHER_AES, _AES_XTS or _BLOWFISH
  // Build combinations that have no sector mode or no key slot (for refusal tests);
  // sectors without a mode are written as they are.
  bool allowInvalidCombination = false;
  std::vector<SlotPassword> passwords{{1, "password", 0}};
  std::optional<HiddenVolumeRecipe> hidden;
  // Bytes of filler before the container, so that it starts inside the first sector.
  uint32_t offset = 0;
  // Non-empty: the container is glued behind this file and the glue trailer is
  // written over the first bytes of the container's last 20 sectors.
  std::string carrierPath;
  bool tail = true;  // the 20 random sectors after the volume
  // Version 2: where the key record sits (from the magic) and its record code.
  uint16_t v2RecordOffset = 64;
  uint16_t v2RecordCode = 154;
};

struct ContainerFacts {
  uint64_t containerStart = 0;  // byte offset in the file
  uint64_t dataOffset = 0;      // bytes from the container start to the volume
  uint64_t volumeSectors = 0;   // sectors of the outer volume
  uint64_t fileSize = 0;
};

// Writes `outputPath`. False with a message in `error` on any failure.
bool MakeContainer(const ContainerRecipe& recipe, const std::string& imagePath,
                   const std::string& outputPath, std::string* error,
                   ContainerFacts* facts = nullptr);

struct ExtractOptions {
  std::string password;
  int slot = 0;          // 0: slots 1..5 in turn, as an engine does
  uint64_t sectors = 0;  // 0: as many as the decrypted boot sector says
};

struct ExtractFacts {
  uint64_t containerStart = 0;
  int32_t version = 0;
  int32_t cipherCode = 0;
  int slot = 0;
  uint64_t dataStartSector = 0;
  uint64_t sectors = 0;
};

// Finds the container in `containerPath`, opens it with the password and writes the plain
// volume to `outputPath`.
bool ExtractImage(const std::string& containerPath, const ExtractOptions& options,
                  const std::string& outputPath, std::string* error, ExtractFacts* facts = nullptr);

// Writes the plain sectors of `imagePath` back into an existing container (the opposite
// of ExtractImage, for tests that change a volume with mtools and hand it to an engine).
bool ReplaceImage(const std::string& containerPath, const ExtractOptions& options,
                  const std::string& imagePath, std::string* error);

}  // namespace vesp::testing
