// The 16-byte signature at a container's start: magic, cipher code, ten zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto_core/format/header_records.h"

namespace vesp::crypto {

// 6, 5, 4 or 2 for the magics "TWL6", "TWL5", "TWL4", "TWL2"; -1 for anything else.
int32_t HeaderVersionFromMagic(const uint8_t* magic);

// Sets `version` from the magic; -1 gives 4 and leaves `cipherCode` unset. Otherwise
// `cipherCode` is the normalised big-endian code at bytes 4-5 and the result is 0.
int ParseHeaderSignature(const uint8_t* signature, int32_t* version, int32_t* cipherCode);

// Zeroes the 512-byte `sector` and writes the magic of version 6, 5 or 4 (any other
// version leaves it zero) and the cipher code big-endian at bytes 4-5. Always 0.
int BuildHeaderSignature(uint8_t* sector, int32_t version, int32_t cipherCode);

// The 16 bytes of a signature row (kSignatureRows, header_records.h).
void SignatureRowBytes(int row, uint8_t out[16]);

}  // namespace vesp::crypto
