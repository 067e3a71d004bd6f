// Any version, cipher, sector number, count and byte count through the sector modes: no
// access outside the buffer, no crash, and decryption gives the data back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto_core/cipher/chained_mode.h"
#include "crypto_core/cipher/cipher_dispatch.h"
#include "crypto_core/cipher/lrw.h"
#include "crypto_core/cipher/sector_modes.h"
#include "crypto_core/cipher/xts.h"

using namespace vesp::crypto;

namespace {

uint64_t Take64(const uint8_t*& data, size_t& size) {
  uint64_t v = 0;
  for (int i = 0; i < 8 && size > 0; ++i, ++data, --size) v = v << 8 | *data;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every code the format knows, the invalid marker and one unknown code.
  static const int32_t kCiphers[] = {
      CIPHER_NONE,     CIPHER_AES,          CIPHER_AES_XTS, CIPHER_AES_TWEAK,
      CIPHER_BLOWFISH, CIPHER_AES_BLOWFISH, CIPHER_INVALID, 13};
  static const int32_t kVersions[] = {2, 4, 5, 6, -99, 3, 7, 0};
  if (size < 4) return 0;
  const int32_t cipher = kCiphers[data[0] & 7];
  const int32_t version = kVersions[(data[0] >> 3) & 7];
  const bool ni = (data[0] & 0x40) != 0;
  const int width = data[1] & 3;
  const uint32_t count = data[2] & 7;
  const uint32_t oddBytes = data[3];
  data += 4;
  size -= 4;
  const uint64_t number = Take64(data, size);

  KeyContextOwner context(AllocKeyContext());
  if (context.get() == nullptr) return 0;
  context->cipher = cipher;
  context->version = version;
  for (size_t i = 0; i < kKeyMaterialSize; ++i)
    context->keyMaterial[i] = static_cast<uint8_t>(i * 31 + (size ? data[i % size] : 0));
  if (!PrepareSectorKeys(context.get())) return 0;
  SetAesNiAllowed(ni);

  // Exact-size buffers so that any overrun is caught.
  std::vector<uint8_t> sectors(512 * count + 1);
  for (size_t i = 0; i < sectors.size(); ++i)
    sectors[i] = size ? data[i % size] : static_cast<uint8_t>(i);
  const std::vector<uint8_t> plain = sectors;
  const int r = EncryptSectors(context.get(), sectors.data(), number, count);
  if (r == kSectorsDone) {
    if (DecryptSectors(context.get(), sectors.data(), number, count) != kSectorsDone ||
        sectors != plain)
      __builtin_trap();
  } else if (sectors != plain) {
    __builtin_trap();  // a refused call must not touch the data
  }

  std::vector<uint8_t> odd(oddBytes);
  for (size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> oddPlain = odd;
  if (LrwEncrypt(context.get(), odd.data(), number, oddBytes, width) == 0) {
    LrwDecrypt(context.get(), odd.data(), number, oddBytes, width);
    if (odd != oddPlain) __builtin_trap();
  }
  if (cipher == CIPHER_AES_XTS) {
    XtsEncrypt(context.get(), odd.data(), number, oddBytes);
    XtsDecrypt(context.get(), odd.data(), number, oddBytes);
    if (odd != oddPlain) __builtin_trap();
  }
  SetAesNiAllowed(false);
  return 0;
}
