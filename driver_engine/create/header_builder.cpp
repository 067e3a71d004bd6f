/*
 * Writes the key-slot parts of a container header into the caller's buffer. BuildNewHeader makes a
 * version-6 header whose slot 1 opens with the password, and it fills every other slot and the
 * reserved bytes with random data. AddHiddenSlot first checks the version, the cipher and the
 * slot-1 password of an existing header, then keys a hidden slot at a given data start sector.
 * Both hand the new key context to the caller inside a CreationKey.
 */
#include "driver_engine/create/header_builder.h"

#include <cstring>

#include "crypto_core/cipher/cipher_codes.h"
#include "crypto_core/format/header_records.h"
#include "crypto_core/format/header_signature.h"
#include "crypto_core/format/key_slot.h"
#include "crypto_core/format/random_pool.h"
#include "platform/secure_memory.h"


// The export header spells the codes out for its callers; they are the format's.
static_assert(TWL_CIPHER_AES256 == VESP_CIPHER_AES && TWL_CIPHER_AES256_XTS == VESP_CIPHER_AES_XTS &&
              TWL_CIPHER_BLOWFISH == VESP_CIPHER_BLOWFISH);

namespace vesp::creation {
namespace {

// The property area runs from 512 up to 2560, where the slot sector begins. Key blocks are 512
// bytes each from 3072: slot n starts at 3072 + 512 * (n - 1), so slot 5 ends at 5632, the
// header's size.
constexpr size_t kPropertyArea = 512;
constexpr size_t kPropertyAreaBytes = 2048;
constexpr size_t kSlotSector = 2560;  // salts, check values, reserved random bytes
// Slot 1's check value sits 100 bytes into the slot sector and is stored high byte first.
constexpr size_t kSlot1Check = 2660;
constexpr size_t kKeyBlocks = 3072;
constexpr int32_t kNewVersion = 6;

// Only these ciphers are taken from a parsed signature. Any other value leaves
// HiddenSlotResult.cipher at its AES256 default.
bool IsCipherOfAHeader(int32_t cipher) {
  return cipher == TWL_CIPHER_AES256 || cipher == TWL_CIPHER_AES256_XTS ||
         cipher == TWL_CIPHER_BLOWFISH;
}

// KeyContextOwner holds the context while its version is set, and the CreationKey then takes it
// over. The function always returns 0, and the callers ignore the result.
int32_t MakeKey(crypto::KeyContext* context, int32_t version, std::unique_ptr<CreationKey>& key) {
  crypto::KeyContextOwner owner(context);
  context->version = version;
  key = std::make_unique<CreationKey>(owner.release());
  return 0;
}

}  // namespace

int32_t BuildNewHeader(uint8_t* header, int32_t cipher, const char* password,
                       std::unique_ptr<CreationKey>& key) {
  if (int32_t s = crypto::BuildHeaderSignature(header, kNewVersion, cipher); s != 0) return s;
  // The whole 512-byte slot sector is made random first. The salt (2560 to 2579) and the check
  // value (2660 to 2661) are then written over parts of it, so every other byte stays random.
  if (crypto::GetRandomBytes(header + kSlotSector, 512) != 0) return kStatusStaleEntropy;

  uint8_t block[512];
  uint8_t salt[20];
  platform::ScopedWipe wipeBlock(block, sizeof block);
  platform::ScopedWipe wipeSalt(salt, sizeof salt);
  uint16_t check = 0;
  crypto::KeyContext* context = nullptr;
  // The two zeros after the slot number 1 are the low and high halves of data start 0.
  if (int s = crypto::CreateKeySlot(cipher, password, 1, 0, 0, block, salt, &check, &context);
      s != 0) {
    return s;
  }
  // key is set before the random slots are filled. A later entropy failure therefore resets it, so
  // no key is handed back for an unfinished header.
  MakeKey(context, kNewVersion, key);
  std::memcpy(header + kSlotSector, salt, sizeof salt);
  header[kSlot1Check] = static_cast<uint8_t>(check >> 8);
  header[kSlot1Check + 1] = static_cast<uint8_t>(check);
  std::memcpy(header + kKeyBlocks, block, sizeof block);
  // Unused slots hold random blocks that no password opens, so they look like used ones.
  for (int slot = 2; slot <= 5; ++slot) {
    // Slots 2 to 5 start at 3584, 4096, 4608 and 5120.
    if (crypto::GetRandomBytes(header + kKeyBlocks + 512 * (slot - 1), 512) != 0) {
      key.reset();
      return kStatusStaleEntropy;
    }
  }
  std::memset(header + kPropertyArea, 0, kPropertyAreaBytes);
  return 0;
}

HiddenSlotResult AddHiddenSlot(uint8_t* header, const char* password, const char* hiddenPassword,
                               uint64_t dataStartSector, std::unique_ptr<CreationKey>& key) {
  HiddenSlotResult r;
  int32_t cipher = 0;
  // The version is kept even when parsing fails, so the caller learns it either way.
  const int parsed = crypto::ParseHeaderSignature(header, &r.version, &cipher);
  if (parsed == 0 && IsCipherOfAHeader(cipher)) r.cipher = cipher;
  // The checks run in order: header V2, then any version outside 4 to 6, then a failed parse, then
  // the password. The first one that fails gives the status.
  if (r.version == crypto::HEADER_V2) {
    r.status = 2002;
    return r;
  }
  if (r.version != 4 && r.version != 5 && r.version != 6) {
    r.status = 4;
    return r;
  }
  if (parsed != 0) {
    r.status = parsed;
    return r;
  }

  int32_t openedVersion = 0;
  uint32_t dataStart[2] = {};
  crypto::KeyContext* opened = nullptr;
  // Slot 1 is opened only to prove the password. Its context is freed at once, and its data start
  // is not used.
  int s = crypto::OpenKeySlot(header, 1, password, r.cipher, &openedVersion, &opened, dataStart);
  crypto::FreeKeyContext(opened);
  // A check value that matches by chance leaves a block naming another slot: the
  // password does not open slot 1.
  if (s == crypto::kSlotByteMismatch) s = crypto::kSlotWrongPassword;
  if (s != 0) {
    r.status = s;
    return r;
  }

  crypto::KeyContext* hidden = nullptr;
  // The 64-bit start sector is passed as 32-bit halves. For example, 0x100000010 gives a low half
  // of 0x10 and a high half of 1.
  s = crypto::CreateHiddenKeySlot(header, r.version, hiddenPassword, r.cipher,
                                  static_cast<uint32_t>(dataStartSector),
                                  static_cast<uint32_t>(dataStartSector >> 32), &hidden);
  if (s != 0) {
    r.status = s;
    return r;
  }
  // The new key takes the existing header's version, not version 6.
  MakeKey(hidden, r.version, key);
  return r;
}

}  // namespace vesp::creation
