/*
 * Opens a located container the same way for any ContainerBytes source. With no password, the boot
 * sector is read in the clear at the container start. With a password, the header is parsed, a key
 * slot is opened and the layout is filled in. The first volume sector is then read and decrypted.
 * In both cases the boot values are taken, and the sector count is cut to what the file holds
 * before its tail.
 */
#include "raw_engine/container/container_open.h"

#include <cstring>

#include "crypto_core/format/header_signature.h"
#include "crypto_core/format/key_slot.h"
#include "platform/byte_order.h"
#include "platform/password_bytes.h"
#include "platform/secure_memory.h"
#include "raw_engine/container/sector_crypto.h"
#include "raw_engine/fat/boot_records.h"

namespace VespRawDetail {

namespace {

using vesp::crypto::KeyContext;

constexpr size_t kBootSectorBytes = 512;

// Takes the 16-bit total when it is nonzero, else the 32-bit one. A plain volume is accepted with
// any sector size; a keyed one only with 512.
int32_t ReadBootValues(const uint8_t* boot, bool keyed, OpenedContainer& out) {
  using vesp::platform::LoadLe16;
  out.sectorSize = LoadLe16(boot + boot_field::kBytesPerSector);
  const uint16_t small = LoadLe16(boot + boot_field::kTotalSectors16);
  out.sectorCount =
      small != 0 ? small : vesp::platform::LoadLe32(boot + boot_field::kTotalSectors32);
  // The sector modes work on 512-byte units; a volume that says otherwise would have
  // part of each sector written in the clear.
  if (keyed && out.sectorSize != kServedSectorBytes) return kOpenUnreadable;
  return kOpenOk;
}

// On success, out owns the key context, and the slot's version replaces the header's. The data
// start comes as low and high 32-bit halves, so {100, 1} gives 2^32 + 100 sectors.
int32_t UnlockSlots(const uint8_t* header, const uint8_t* password, size_t passwordLength,
                    int32_t cipherCode, OpenedContainer& out, uint64_t& dataStartSectors) {
  KeyContext* context = nullptr;
  int slot = 0;
  int32_t version = 0;
  uint32_t dataStart[2] = {0, 0};
  const int result = vesp::crypto::FindOpeningKeySlot(header, password, passwordLength, cipherCode,
                                                      &slot, &version, &context, dataStart);
  if (result != kOpenOk) return result;
  out.key.reset(context);
  out.openedSlot = static_cast<uint16_t>(slot);
  out.layout.headerVersion = version;
  dataStartSectors = (uint64_t{dataStart[1]} << 32) | dataStart[0];
  return kOpenOk;
}

// Cuts the served sector count to the whole sectors the file holds between the volume's
// first byte and the container's tail. A file whose length cannot be had keeps the boot
// sector's count; its reads past the end simply fail.
void BoundByContainer(ContainerBytes& bytes, OpenedContainer& out) {
  uint64_t end = 0;
  uint64_t first = 0;
  // An unknown file length or an overflowing first position leaves the count untouched.
  if (!bytes.Length(&end) || !out.layout.PositionOfPlainByte(0, first)) return;
  const uint64_t held = SectorsBeforeTail(end, first);
  if (out.sectorCount <= held) return;
  // held is below sectorCount here, so it fits the 32-bit count.
  out.sectorCount = static_cast<uint32_t>(held);
  out.shortVolume = true;
}

}  // namespace

static_assert(vesp::crypto::kGlueTrailerLength ==
              vesp::crypto::kContainerTailSectors * kServedSectorBytes);

// With a tail of T bytes and fileLength = volumeStart + T + 1300, this gives 1300 / 512 = 2
// sectors. A file no longer than the tail, or one whose space before the tail ends at or before
// volumeStart, gives 0.
uint64_t SectorsBeforeTail(uint64_t fileLength, uint64_t volumeStart) {
  const uint64_t tail = vesp::crypto::kGlueTrailerLength;
  if (fileLength <= tail || fileLength - tail <= volumeStart) return 0;
  return (fileLength - tail - volumeStart) / kServedSectorBytes;
}

int32_t OpenLocatedContainer(ContainerBytes& bytes, const vesp::crypto::ContainerLocation& where,
                             const uint8_t* password, size_t passwordLength, bool writable,
                             OpenedContainer& out) {
  // out may still hold a previous open. Resetting it keeps a stale keyed flag or data offset from
  // shifting the positions computed below.
  out.layout = ContainerLayout{};
  out.shortVolume = false;
  out.layout.containerStart = where.start;
  out.layout.headerVersion = where.version;
  uint8_t boot[kBootSectorBytes];

  if (passwordLength == 0) {
    if (!bytes.ReadExact(where.start, sizeof boot, boot)) return kOpenUnreadable;
    const int32_t plain = ReadBootValues(boot, false, out);
    BoundByContainer(bytes, out);
    return plain;
  }
  // An overlong password is answered as a wrong one before any memory is taken or any byte is
  // read.
  if (passwordLength > vesp::platform::kMaxPasswordBytes) return kOpenWrongPassword;

  vesp::platform::SecretBytes header(kContainerHeaderBytes);
  if (!header.valid()) return kOpenNoMemory;

  if (!bytes.ReadExact(where.start, kContainerHeaderBytes, header.data())) return kOpenUnreadable;
  int32_t version = 0;
  int32_t cipherCode = 0;
  if (vesp::crypto::ParseHeaderSignature(header.data(), &version, &cipherCode) != 0)
    return kOpenBadSignature;
  out.layout.headerVersion = version;

  uint64_t dataStartSectors = 0;
  const int32_t unlocked =
      UnlockSlots(header.data(), password, passwordLength, cipherCode, out, dataStartSectors);
  if (unlocked != kOpenOk) return unlocked;
  if (writable && (out.openedSlot == 3 || out.openedSlot == 4)) return kOpenReadOnlySlot;
  // Keeps the byte offset computed next from overflowing 64 bits.
  if (dataStartSectors > UINT64_MAX / kCipherSectorBytes) return kOpenUnreadable;
  out.layout.dataOffset = dataStartSectors * kCipherSectorBytes;
  // keyed must be set before PositionOfPlainByte, which adds the data offset only for keyed
  // layouts, and before DecryptAt reads the layout.
  out.layout.keyed = true;

  uint64_t position = 0;
  if (!out.layout.PositionOfPlainByte(0, position)) return kOpenUnreadable;
  if (!bytes.ReadExact(position, sizeof boot, boot)) return kOpenUnreadable;
  if (!DecryptAt(out, position, boot, 1)) return kOpenUnsupported;
  const int32_t values = ReadBootValues(boot, true, out);
  vesp::platform::SecureWipe(boot, sizeof boot);
  BoundByContainer(bytes, out);
  return values;
}

}  // namespace VespRawDetail
