// Where the plain volume's bytes lie in a container and which sector number each one is
// encrypted with. One place for both sources, so file and HTTP reads agree to the byte.
#pragma once

#include <cstdint>

#include "crypto_core/format/header_records.h"

namespace VespRawDetail {

constexpr uint64_t kContainerHeaderBytes = vesp::crypto::kContainerHeaderSize;
constexpr uint32_t kCipherSectorBytes = vesp::crypto::kSectorSize;

struct ContainerLayout {
  uint64_t containerStart = 0;  // byte offset of the header in the file
  uint64_t dataOffset = 0;      // data start from the key block in bytes; 0 = after the header
  int32_t headerVersion = 0;
  bool keyed = false;  // a key slot was opened: the data are encrypted

  // File position of plain byte p; false when it does not fit in 64 bits.
  bool PositionOfPlainByte(uint64_t p, uint64_t& position) const;
  // The sector number the sector modes get for the sector that starts at `position`.
  uint64_t SectorNumberAt(uint64_t position) const;
};

}  // namespace VespRawDetail
