// The HTTP sector source: a container on a web server, read-only, through ranged GETs.
// The size comes from one HEAD request; the header, the key slot and every sector are
// fetched in runs of up to 32 sectors that the sector cache keeps.
#pragma once

#include <cstdint>
#include <memory>

#include "raw_engine/container/container_open.h"
#include "raw_engine/include/IRawVespVolume.h"
#include "raw_engine/source/http_transport.h"
#include "raw_engine/source/remote_reader.h"

namespace VespRawDetail {

class CVespVolumeHTTPSource final : public IRawVespVolume {
 public:
  // 8-bit form: a login in the address's authority is split off as credentials.
  CVespVolumeHTTPSource(const char* address, const char* password, uint32_t offsetLow,
                        uint32_t offsetHigh);
  // UTF-16 form: the address converted to UTF-8 as a whole; the password narrowed.
  CVespVolumeHTTPSource(const char16_t* address, const char16_t* password, uint32_t offsetLow,
                        uint32_t offsetHigh);
  // Over a transport of the caller's (tests, fuzzing).
  CVespVolumeHTTPSource(std::unique_ptr<IHttpTransport> transport, const char* password);
  ~CVespVolumeHTTPSource() override;
  CVespVolumeHTTPSource(const CVespVolumeHTTPSource&) = delete;
  CVespVolumeHTTPSource& operator=(const CVespVolumeHTTPSource&) = delete;

  bool IsOpen() const { return open_; }
  int32_t OpenError() const { return openError_; }
  uint16_t OpenedSlot() const { return opened_.openedSlot; }
  uint64_t ContainerStart() const { return opened_.layout.containerStart; }
  uint64_t RequestCount() const { return reader_ ? reader_->RequestCount() : 0; }

  uint16_t BytesPerSector() override { return sectorSize_; }
  uint32_t SectorCount() override { return opened_.sectorCount; }
  bool IsReadOnly() override { return true; }
  bool ReadSectors(uint32_t first, uint32_t count, void* buffer) override;
  bool WriteSectors(uint32_t, uint32_t, const void*) override { return false; }

 private:
  // Runs the open's steps (OpenRemote) within the transport's bound for the whole open.
  void Open(const uint8_t* password, size_t passwordLength);
  void OpenRemote(const uint8_t* password, size_t passwordLength);

  std::unique_ptr<IHttpTransport> transport_;
  std::unique_ptr<RemoteSectorReader> reader_;
  OpenedContainer opened_;
  uint16_t sectorSize_ = kServedSectorBytes;
  bool remoteSizeKnown_ = false;
  uint64_t remoteSize_ = 0;
  int32_t openError_ = 0;
  bool open_ = false;
};

}  // namespace VespRawDetail
