/*
 * Turns the 16-byte signature at a container's start into a header version and a cipher code, and
 * writes signatures back out. HeaderVersionFromMagic is the one magic lookup that the parser
 * relies on. BuildHeaderSignature writes a whole signature sector, and SignatureRowBytes produces
 * the exact 16 bytes that a search compares for each row of kSignatureRows.
 */
#include "crypto_core/format/header_signature.h"

#include <cstring>

#include "crypto_core/cipher/cipher_dispatch.h"
#include "crypto_core/format/header_records.h"
#include "platform/byte_order.h"

namespace vesp::crypto {

using vesp::platform::LoadBe16;
using vesp::platform::StoreBe16;

int32_t HeaderVersionFromMagic(const uint8_t* magic) {
  struct Magic {
    const char* text;
    int32_t version;
  };
  static constexpr Magic kMagics[] = {
      {kMagicV6, HEADER_V6}, {kMagicV5, HEADER_V5}, {kMagicV4, HEADER_V4}, {kMagicV2, HEADER_V2}};
  for (const Magic& m : kMagics) {
    // Only the four magic bytes are compared, so the byte that follows them in the header need not
    // be a NUL.
    if (std::memcmp(magic, m.text, kMagicLength) == 0) return m.version;
  }
  return HEADER_UNKNOWN;
}

int ParseHeaderSignature(const uint8_t* signature, int32_t* version, int32_t* cipherCode) {
  *version = HeaderVersionFromMagic(signature);
  // Returning here leaves the caller's cipherCode exactly as it was.
  if (*version == HEADER_UNKNOWN) return kSlotUnsupported;
  *cipherCode = NormalizeCipherCode(LoadBe16(signature + 4));
  return kSlotOk;
}

int BuildHeaderSignature(uint8_t* sector, int32_t version, int32_t cipherCode) {
  // Clearing the whole sector first is what makes the ten reserved bytes and the rest of sector 0
  // zero.
  std::memset(sector, 0, kSectorSize);
  const char* magic = version == HEADER_V6   ? kMagicV6
                      : version == HEADER_V5 ? kMagicV5
                      : version == HEADER_V4 ? kMagicV4
                                             : nullptr;
  // Version 2 and any unknown version get no magic, so the first four bytes stay zero.
  if (magic != nullptr) std::memcpy(sector, magic, kMagicLength);
  StoreBe16(sector + 4, static_cast<uint16_t>(cipherCode));
  return kSlotOk;
}

void SignatureRowBytes(int row, uint8_t out[16]) {
  // A search compares rows as all 16 bytes, so the ten trailing zeros matter as much as the magic.
  std::memset(out, 0, sizeof(HeaderSignature));
  std::memcpy(out, kSignatureRows[row].magic, kMagicLength);
  StoreBe16(out + 4, kSignatureRows[row].cipherCode);
}

}  // namespace vesp::crypto
