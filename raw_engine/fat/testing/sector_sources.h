// Sector sources for tests and benchmarks: a volume image in memory, an image file, and
// a wrapper that fails the n-th read or write of another source.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "raw_engine/include/IRawVespVolume.h"

namespace vesp::fat_testing {

class MemorySectorSource : public IRawVespVolume {
 public:
  explicit MemorySectorSource(std::vector<uint8_t> image, bool readOnly = false,
                              uint16_t bytesPerSector = 512)
      : image_(std::move(image)), readOnly_(readOnly), bytesPerSector_(bytesPerSector) {}
  uint16_t BytesPerSector() override { return bytesPerSector_; }
  uint32_t SectorCount() override { return uint32_t(image_.size() / bytesPerSector_); }
  bool IsReadOnly() override { return readOnly_; }
  bool ReadSectors(uint32_t first, uint32_t count, void* buffer) override;
  bool WriteSectors(uint32_t first, uint32_t count, const void* buffer) override;

  std::vector<uint8_t>& Image() { return image_; }
  uint64_t reads = 0;
  uint64_t writes = 0;

 private:
  std::vector<uint8_t> image_;
  bool readOnly_;
  uint16_t bytesPerSector_;
};

// An image file read and written with pread / pwrite.
class FileSectorSource : public IRawVespVolume {
 public:
  FileSectorSource(const std::string& path, bool readOnly);
  ~FileSectorSource() override;
  bool IsOpen() const { return fd_ >= 0; }
  uint16_t BytesPerSector() override { return 512; }
  uint32_t SectorCount() override { return sectors_; }
  bool IsReadOnly() override { return readOnly_; }
  bool ReadSectors(uint32_t first, uint32_t count, void* buffer) override;
  bool WriteSectors(uint32_t first, uint32_t count, const void* buffer) override;

 private:
  int fd_ = -1;
  uint32_t sectors_ = 0;
  bool readOnly_;
};

// A large volume of which only the first sectors (its metadata) are kept; data sectors
// beyond them read as zeros and writes to them are dropped.
class MetadataOnlySource : public IRawVespVolume {
 public:
  MetadataOnlySource(std::vector<uint8_t> metadata, uint32_t totalSectors)
      : metadata_(std::move(metadata)), totalSectors_(totalSectors) {}
  uint16_t BytesPerSector() override { return 512; }
  uint32_t SectorCount() override { return totalSectors_; }
  bool IsReadOnly() override { return false; }
  bool ReadSectors(uint32_t first, uint32_t count, void* buffer) override;
  bool WriteSectors(uint32_t first, uint32_t count, const void* buffer) override;

 private:
  std::vector<uint8_t> metadata_;
  uint32_t totalSectors_;
};

// A volume read from a base image that is never changed: writes and patches land in an
// overlay of changed sectors, so that each fuzz input starts from the same image at the
// cost of only the sectors it changes.
class OverlaySectorSource : public IRawVespVolume {
 public:
  explicit OverlaySectorSource(const std::vector<uint8_t>& base, bool readOnly = false)
      : base_(base), readOnly_(readOnly) {}
  uint16_t BytesPerSector() override { return 512; }
  uint32_t SectorCount() override { return uint32_t(base_.size() / 512); }
  bool IsReadOnly() override { return readOnly_; }
  bool ReadSectors(uint32_t first, uint32_t count, void* buffer) override;
  bool WriteSectors(uint32_t first, uint32_t count, const void* buffer) override;
  // XORs bytes into the image from offset on (bytes past its end are dropped).
  void Patch(uint64_t offset, const uint8_t* bytes, size_t length);

 private:
  std::vector<uint8_t>& Sector(uint32_t sector);

  const std::vector<uint8_t>& base_;
  bool readOnly_;
  std::map<uint32_t, std::vector<uint8_t>> overlay_;
};

// Passes everything to `inner` but fails the n-th read (counting from 1) and / or the
// n-th write, or every one from then on.
class FaultInjectingSource : public IRawVespVolume {
 public:
  explicit FaultInjectingSource(IRawVespVolume& inner) : inner_(inner) {}
  uint16_t BytesPerSector() override { return inner_.BytesPerSector(); }
  uint32_t SectorCount() override { return inner_.SectorCount(); }
  bool IsReadOnly() override { return inner_.IsReadOnly(); }
  bool ReadSectors(uint32_t first, uint32_t count, void* buffer) override;
  bool WriteSectors(uint32_t first, uint32_t count, const void* buffer) override;

  void FailRead(uint64_t nth, bool andAfter = false) {
    failRead_ = reads_ + nth, readsAfter_ = andAfter;
  }
  void FailWrite(uint64_t nth, bool andAfter = false) {
    failWrite_ = writes_ + nth, writesAfter_ = andAfter;
  }
  void Heal() { failRead_ = failWrite_ = 0; }
  // For fuzz targets, one input byte picks the fault: 0 none; otherwise bit 7 a write
  // (clear: a read), bit 6 that every call from it on fails, and the low six bits k the
  // call, the (1 + k + k*k/8)-th from now: dense among the first calls, up to the 560th.
  void FailFromByte(uint8_t pick) {
    if (pick == 0) return;
    const uint64_t k = pick & 0x3F;
    const uint64_t nth = 1 + k + k * k / 8;
    if (pick & 0x80)
      FailWrite(nth, (pick & 0x40) != 0);
    else
      FailRead(nth, (pick & 0x40) != 0);
  }
  uint64_t Reads() const { return reads_; }
  uint64_t Writes() const { return writes_; }
  uint64_t FailedCalls() const { return failed_; }
  uint32_t LastFailedSector() const { return lastFailedSector_; }

 private:
  IRawVespVolume& inner_;
  uint64_t reads_ = 0, writes_ = 0, failed_ = 0;
  uint64_t failRead_ = 0, failWrite_ = 0;
  bool readsAfter_ = false, writesAfter_ = false;
  uint32_t lastFailedSector_ = 0;
};

}  // namespace vesp::fat_testing
