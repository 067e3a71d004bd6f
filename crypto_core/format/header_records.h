// The records of a container's on-disk format, declared once. All multi-byte numbers
// are big-endian and go through byte_order.h. A sector is 512 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto_core/cipher/cipher_codes.h"

namespace vesp::crypto {

constexpr size_t kSectorSize = 512;

// HeaderVersion, taken from the four-byte magic.
constexpr int32_t HEADER_V6 = 6;
constexpr int32_t HEADER_V5 = 5;
constexpr int32_t HEADER_V4 = 4;
constexpr int32_t HEADER_V2 = 2;
constexpr int32_t HEADER_UNKNOWN = -1;

// The four-byte magics that begin a container, one per HeaderVersion.
constexpr size_t kMagicLength = 4;
inline constexpr char kMagicV6[] = "TWL6";
inline constexpr char kMagicV5[] = "TWL5";
inline constexpr char kMagicV4[] = "TWL4";
inline constexpr char kMagicV2[] = "TWL2";
static_assert(sizeof kMagicV6 == kMagicLength + 1 && sizeof kMagicV2 == kMagicLength + 1);

// The signatures a search for a container recognises, in the order they are tried, each
// compared as the whole 16 bytes of a HeaderSignature (magic, cipher code, ten zeros).
struct SignatureRow {
  const char* magic;
  uint16_t cipherCode;
  int32_t version;
};
inline constexpr SignatureRow kSignatureRows[] = {
    {kMagicV6, VESP_CIPHER_AES_XTS, HEADER_V6},  {kMagicV6, VESP_CIPHER_AES, HEADER_V6},
    {kMagicV6, VESP_CIPHER_BLOWFISH, HEADER_V6}, {kMagicV5, VESP_CIPHER_AES, HEADER_V5},
    {kMagicV5, VESP_CIPHER_BLOWFISH, HEADER_V5}, {kMagicV4, VESP_CIPHER_AES, HEADER_V4},
    {kMagicV4, VESP_CIPHER_BLOWFISH, HEADER_V4},
};
constexpr int kSignatureRowCount = 7;
static_assert(sizeof kSignatureRows / sizeof kSignatureRows[0] == kSignatureRowCount);
// Behind a glue trailer only versions 6 and 5 are looked for: the first five rows.
constexpr int kTrailerSignatureRowCount = 5;
static_assert(kSignatureRows[kTrailerSignatureRowCount - 1].version == HEADER_V5 &&
              kSignatureRows[kTrailerSignatureRowCount].version == HEADER_V4);

// How much of a file is searched for a signature: its first sector, and the sector at
// the offset a glue trailer names.
constexpr size_t kSearchWindow = kSectorSize;
// What the engines read and keep of a version-2 container's header: the sector from its
// magic on, which holds the key record.
constexpr size_t kV2HeaderLength = kSectorSize;

// Results of the key-slot operations.
constexpr int kSlotOk = 0;
constexpr int kSlotNoMemory = 2;
constexpr int kSlotWrongPassword = 3;
constexpr int kSlotUnsupported = 4;
constexpr int kSlotByteMismatch = 3001;
// Key-creating work refuses with this when no fresh random bytes can be had.
constexpr int kStatusRandomPoolNotReady = 7600;

constexpr int kFirstSlot = 1;
constexpr int kSlotCount = 5;
constexpr size_t kSaltLength = 20;
constexpr size_t kDerivedKeyLength = 256;

#pragma pack(push, 1)

// The first 16 bytes of a version 4, 5 or 6 container.
struct HeaderSignature {
  uint8_t magic[4];
  uint8_t cipherCode[2];  // big-endian
  uint8_t reserved[10];   // zero
};
static_assert(sizeof(HeaderSignature) == 16);

// The 11 sectors at the start of a version 4, 5 or 6 container.
struct ContainerHeader {
  HeaderSignature signature;
  uint8_t reserved0[496];             // rest of sector 0, zero
  uint8_t propertyArea[2048];         // named properties; zero at creation
  uint8_t slotSalt[kSlotCount][20];   // PBKDF2 salt of each slot
  uint8_t slotCheck[kSlotCount][2];   // byte 0 = dk[255], byte 1 = dk[254]
  uint8_t reserved1[402];             // random at creation, never read
  uint8_t keyBlock[kSlotCount][512];  // encrypted KeyBlock of each slot
};
static_assert(sizeof(ContainerHeader) == 5632);
static_assert(offsetof(ContainerHeader, propertyArea) == 512);
static_assert(offsetof(ContainerHeader, slotSalt) == 2560);
static_assert(offsetof(ContainerHeader, slotCheck) == 2660);
static_assert(offsetof(ContainerHeader, reserved1) == 2670);
static_assert(offsetof(ContainerHeader, keyBlock) == 3072);
constexpr size_t kContainerHeaderSize = sizeof(ContainerHeader);

// The keys of one volume, random at creation.
struct KeyMaterial {
  uint8_t tweakKey[32];
  uint8_t dataKey[32];
  uint8_t unused[224];  // carried along unchanged
};
static_assert(sizeof(KeyMaterial) == 288);

// A key slot's block in its plain form; stored encrypted in ECB form under the slot key.
struct KeyBlock {
  KeyMaterial keyMaterial;
  uint8_t dataStartLow[4];   // big-endian, sectors from the container start
  uint8_t dataStartHigh[4];  // big-endian
  uint8_t slotByte;          // 9 + slot number
  uint8_t filler[215];       // random
};
static_assert(sizeof(KeyBlock) == 512);
static_assert(offsetof(KeyBlock, dataStartLow) == 288);
static_assert(offsetof(KeyBlock, slotByte) == 296);

// The key record of a version-2 container, at offset R from the "TWL2" magic, where R
// is the big-endian 16-bit number in bytes 6-7 after the magic.
struct V2KeyRecord {
  uint8_t unread0[10];
  uint8_t recordCode[2];  // big-endian: 154 or 316
  uint8_t cipherCode[2];  // big-endian: 11 or 99
  uint8_t unread1[2];
  uint8_t salt[20];
  uint8_t keyMaterial[288];  // encrypted in ECB form under the slot key
  uint8_t check[2];          // byte 0 = dk[255], byte 1 = dk[254]
};
static_assert(sizeof(V2KeyRecord) == 326);
static_assert(offsetof(V2KeyRecord, recordCode) == 10);
static_assert(offsetof(V2KeyRecord, salt) == 16);
static_assert(offsetof(V2KeyRecord, keyMaterial) == 36);
static_assert(offsetof(V2KeyRecord, check) == 324);
constexpr size_t kV2RecordOffsetField = 6;  // where R sits, from the magic
constexpr uint16_t kV2RecordCodeShort = 154;
constexpr uint16_t kV2RecordCodeLong = 316;

// The last 10240 bytes of a file that carries a container behind other data. Only the
// first eight bytes belong to the trailer; the rest are the container's own tail.
struct GlueTrailer {
  uint8_t containerOffset[8];  // big-endian 64-bit byte offset of the container
};
static_assert(sizeof(GlueTrailer) == 8);
constexpr size_t kGlueTrailerLength = 10240;
// A container made by this system ends in this many sectors outside its volume, so
// that a trailer written over them destroys nothing.
constexpr size_t kContainerTailSectors = 20;

#pragma pack(pop)

}  // namespace vesp::crypto
