// The container file source: opens a local container file (or block device), finds the
// container in it, unlocks a key slot and serves the plain volume's sectors, decrypting
// on the way in and encrypting on the way out.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/secure_memory.h"
#include "raw_engine/container/container_open.h"
#include "raw_engine/include/IRawVespVolume.h"

namespace VespRawDetail {

class CVespVolumeFileSource final : public IRawVespVolume {
 public:
  // 8-bit form: path as the system's text (UTF-8), password bytes as they are.
  CVespVolumeFileSource(const char* path, const char* password, bool readOnly, uint32_t offsetLow,
                        uint32_t offsetHigh);
  // UTF-16 form: the path converted to UTF-8, the password narrowed.
  CVespVolumeFileSource(const char16_t* path, const char16_t* password, bool readOnly,
                        uint32_t offsetLow, uint32_t offsetHigh);
  ~CVespVolumeFileSource() override;
  CVespVolumeFileSource(const CVespVolumeFileSource&) = delete;
  CVespVolumeFileSource& operator=(const CVespVolumeFileSource&) = delete;

  // Only an open source may be used; when it is not, OpenError says why (0: the file
  // itself could not be opened).
  bool IsOpen() const { return fileHandle_ >= 0; }
  int32_t OpenError() const { return openError_; }
  uint16_t OpenedSlot() const { return opened_.openedSlot; }
  int32_t HeaderVersion() const { return opened_.layout.headerVersion; }
  uint64_t ContainerStart() const { return opened_.layout.containerStart; }

  uint16_t BytesPerSector() override { return opened_.sectorSize; }
  uint32_t SectorCount() override { return opened_.sectorCount; }
  bool IsReadOnly() override { return readOnly_; }
  bool ReadSectors(uint32_t first, uint32_t count, void* buffer) override;
  bool WriteSectors(uint32_t first, uint32_t count, const void* buffer) override;
  // Writes bytes offset .. offset + length - 1 (whole 16-byte blocks) of sector `sector`,
  // whose new plain bytes are `sectorBytes`, when the rest of the sector is what the file
  // already holds: the same file bytes as writing the whole sector, with only the blocks
  // that changed encrypted. A container whose mode chains its blocks gets the whole
  // sector written.
  bool WriteSectorPart(uint32_t sector, uint32_t offset, uint32_t length,
                       const uint8_t* sectorBytes);

 private:
  void Open(const char* path, const uint8_t* password, size_t passwordLength);
  void Close();
  // File position of sector `first` when first + count lies inside the volume.
  bool PositionOf(uint32_t first, uint32_t count, uint64_t& position) const;

  OpenedContainer opened_;
  int32_t openError_ = 0;
  bool readOnly_;
  int fileHandle_ = -1;
  vesp::platform::WipedBytes writeBuffer_;
};

}  // namespace VespRawDetail
