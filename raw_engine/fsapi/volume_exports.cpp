// The volume functions: label, free space, last error, FSInfo values and raw sectors.
#include "platform/cp850.h"
#include "platform/utf16.h"
#include "raw_engine/fat/fat_stream.h"
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/volume_ops.h"
#include "raw_engine/fsapi/export_guard.h"
#include "raw_engine/fsapi/exported_codes.h"

#include <algorithm>
#include <cstring>

using VespRawDetail::FatVolume;
using VespRawDetail::WithVolume;

namespace {

constexpr size_t kLabelRoom = 12;  // the caller's buffer, terminating zero included

// The label's stored bytes are code page 850.
std::u16string LabelText(FatVolume& volume) {
  std::u16string label;
  // Each stored byte is mapped on its own through code page 850.
  for (const char c : VespRawDetail::VolumeLabel(volume))
    label += vesp::platform::Cp850ToUnicode(uint8_t(c));
  return label;
}

}  // namespace

extern "C" {

void TWLGetVolumeLabelA(TWLVolumeHandle handle, char* buffer) {
  if (buffer == nullptr) return;
  // Emptied first, so the caller sees an empty string whenever the lambda writes nothing.
  buffer[0] = 0;
  WithVolume(handle, [&](FatVolume& volume) {
    // The caller reads UTF-8; a label whose UTF-8 form is longer than 11 bytes is cut
    // at a character boundary.
    const std::string text = vesp::platform::Utf16ToUtf8(LabelText(volume)).value_or(std::string());
    size_t cut = std::min(text.size(), kLabelRoom - 1);
    while (cut > 0 && cut < text.size() && (uint8_t(text[cut]) & 0xC0) == 0x80) --cut;
    std::memcpy(buffer, text.data(), cut);
    buffer[cut] = 0;
  });
}

void TWLGetVolumeLabelW(TWLVolumeHandle handle, char16_t* buffer) {
  if (buffer == nullptr) return;
  buffer[0] = 0;
  WithVolume(handle, [&](FatVolume& volume) {
    const std::u16string label = LabelText(volume);
    // At most 11 units are copied, so the terminating zero fits in the caller's 12.
    const size_t count = std::min(label.size(), kLabelRoom - 1);
    std::copy_n(label.begin(), count, buffer);
    buffer[count] = 0;
  });
}

uint64_t TWLGetVolumeFreeSpace(TWLVolumeHandle handle) {
  // A handle WithVolume refuses reports 0 bytes free.
  return WithVolume(handle, uint64_t{0}, [](FatVolume& volume) { return volume.FreeBytes(); });
}

int32_t TWLGetLastError(TWLVolumeHandle handle) {
  // There is no volume to hold a code for a handle that names none.
  return WithVolume(handle, int32_t{TWL_ERROR_INVALID_ARGUMENT},
                    [](FatVolume& volume) { return VespRawDetail::ExportedCode(volume.LastError()); });
}

uint8_t TWLRefreshFileSysInfo(TWLVolumeHandle handle) {
  // The bool becomes the one-byte 1 or 0 the exports return; 0 is also the refusal result.
  return WithVolume(handle, uint8_t{0},
                    [](FatVolume& volume) -> uint8_t { return volume.RefreshFsInfo() ? 1 : 0; });
}

uint8_t TWLGetFileSysParam(TWLVolumeHandle handle, uint32_t* freeClusters, uint32_t* nextFree) {
  return WithVolume(handle, uint8_t{0}, [&](FatVolume& volume) -> uint8_t {
    return volume.FsInfoValues(freeClusters, nextFree) ? 1 : 0;
  });
}

uint32_t TWLGetRawSectors(TWLVolumeHandle handle, uint32_t firstSector, uint32_t sectorCount,
                          void* buffer, uint32_t bufferBytes) {
  return WithVolume(handle, uint32_t{0}, [&](FatVolume& volume) -> uint32_t {
    // A null buffer is recorded as the volume's last error, where TWLGetLastError finds it.
    if (buffer == nullptr) {
      volume.SetLastError(TWL_ERROR_INVALID_ARGUMENT);
      return 0;
    }
    // The result is a byte count capped by bufferBytes. In the test, reading 2 sectors with a
    // 700-byte limit returns 700.
    return VespRawDetail::ReadRawBytes(volume, firstSector, sectorCount, buffer, bufferBytes);
  });
}

uint32_t TWLSetRawSectors(TWLVolumeHandle handle, uint32_t firstSector, uint32_t sectorCount,
                          const void* buffer, uint32_t bufferBytes) {
  return WithVolume(handle, uint32_t{0}, [&](FatVolume& volume) -> uint32_t {
    // Same guard as the read, so a null buffer never reaches WriteRawBytes.
    if (buffer == nullptr) {
      volume.SetLastError(TWL_ERROR_INVALID_ARGUMENT);
      return 0;
    }
    return VespRawDetail::WriteRawBytes(volume, firstSector, sectorCount, buffer, bufferBytes);
  });
}

}  // extern "C"
