/*
 * Test sector sources that each copy whole sectors. The memory, metadata-only, overlay and file
 * sources first check that first + count stays within their sector count, summed in 64 bits so the
 * sum cannot wrap. The memory source uses its own sector size, while the others use 512 bytes. The
 * overlay keeps changed sectors in a map over a base it never writes. The fault injector counts
 * calls and fails chosen ones before they reach the inner source.
 */
#include "raw_engine/fat/testing/sector_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/whole_io.h"

namespace vesp::fat_testing {

bool MemorySectorSource::ReadSectors(uint32_t first, uint32_t count, void* buffer) {
  // Counted before the range check, so reads counts calls, refused ones included.
  ++reads;
  // With 8 sectors, first 6 and count 3 give 9 > 8, and nothing is copied.
  if (uint64_t(first) + count > SectorCount()) return false;
  std::memcpy(buffer, image_.data() + uint64_t(first) * bytesPerSector_,
              size_t(count) * bytesPerSector_);
  return true;
}

bool MemorySectorSource::WriteSectors(uint32_t first, uint32_t count, const void* buffer) {
  ++writes;
  // A read-only source refuses every write but still counts it.
  if (readOnly_ || uint64_t(first) + count > SectorCount()) return false;
  std::memcpy(image_.data() + uint64_t(first) * bytesPerSector_, buffer,
              size_t(count) * bytesPerSector_);
  return true;
}

FileSectorSource::FileSectorSource(const std::string& path, bool readOnly) : readOnly_(readOnly) {
  fd_ = open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  // On failure fd_ stays negative; IsOpen reports it, and every read and write then fails.
  if (fd_ < 0) return;
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  // Bytes past the last whole sector cannot be reached: a 1,000-byte file gives 1 sector.
  sectors_ = uint32_t(st.st_size / 512);
}

FileSectorSource::~FileSectorSource() {
  if (fd_ >= 0) close(fd_);
}

bool FileSectorSource::ReadSectors(uint32_t first, uint32_t count, void* buffer) {
  if (fd_ < 0 || uint64_t(first) + count > sectors_) return false;
  return vesp::platform::ReadFullyAt(fd_, uint64_t(first) * 512, buffer, size_t(count) * 512);
}

bool FileSectorSource::WriteSectors(uint32_t first, uint32_t count, const void* buffer) {
  if (fd_ < 0 || readOnly_ || uint64_t(first) + count > sectors_) return false;
  return vesp::platform::WriteFullyAt(fd_, uint64_t(first) * 512, buffer, size_t(count) * 512);
}

bool MetadataOnlySource::ReadSectors(uint32_t first, uint32_t count, void* buffer) {
  if (uint64_t(first) + count > totalSectors_) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint64_t s = first; s < uint64_t(first) + count; ++s, out += 512) {
    // Only a sector lying wholly inside the kept bytes is copied: with 1,000 bytes kept, sector 0
    // is copied and sector 1 (bytes 512 to 1023) reads as zeros.
    if ((s + 1) * 512 <= metadata_.size()) {
      std::memcpy(out, metadata_.data() + s * 512, 512);
    } else {
      std::memset(out, 0, 512);
    }
  }
  return true;
}

bool MetadataOnlySource::WriteSectors(uint32_t first, uint32_t count, const void* buffer) {
  if (uint64_t(first) + count > totalSectors_) return false;
  const auto* in = static_cast<const uint8_t*>(buffer);
  for (uint64_t s = first; s < uint64_t(first) + count; ++s, in += 512) {
    // Writes past the kept bytes are dropped, yet the call succeeds, so the volume takes them as
    // written.
    if ((s + 1) * 512 <= metadata_.size()) std::memcpy(metadata_.data() + s * 512, in, 512);
  }
  return true;
}

bool OverlaySectorSource::ReadSectors(uint32_t first, uint32_t count, void* buffer) {
  if (uint64_t(first) + count > SectorCount()) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < count; ++i) {
    // An overlaid sector wins; any other comes straight from the base.
    const auto it = overlay_.find(first + i);
    std::memcpy(
        out + size_t(i) * 512,
        it != overlay_.end() ? it->second.data() : base_.data() + (uint64_t(first) + i) * 512, 512);
  }
  return true;
}

bool OverlaySectorSource::WriteSectors(uint32_t first, uint32_t count, const void* buffer) {
  if (readOnly_ || uint64_t(first) + count > SectorCount() || count > 4096) return false;
  const auto* in = static_cast<const uint8_t*>(buffer);
  for (uint32_t i = 0; i < count; ++i) {
    // operator[] creates the sector on its first write, and resize gives it 512 bytes before the
    // copy.
    auto& sector = overlay_[first + i];
    sector.resize(512);
    std::memcpy(sector.data(), in + size_t(i) * 512, 512);
  }
  return true;
}

std::vector<uint8_t>& OverlaySectorSource::Sector(uint32_t sector) {
  auto& s = overlay_[sector];
  // An empty vector means the sector was never touched, so the base copy is made once and later
  // changes work on that copy.
  if (s.empty())
    s.assign(base_.begin() + uint64_t(sector) * 512, base_.begin() + uint64_t(sector) * 512 + 512);
  return s;
}

void OverlaySectorSource::Patch(uint64_t offset, const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length && offset + i < base_.size(); ++i)
    Sector(uint32_t((offset + i) / 512))[(offset + i) % 512] ^= bytes[i];
}

bool FaultInjectingSource::ReadSectors(uint32_t first, uint32_t count, void* buffer) {
  ++reads_;
  // FailRead(3) after 2 reads sets failRead_ to 5, so only the fifth read fails, or with andAfter
  // every read from the fifth on; failRead_ 0 fails none. A failed call never reaches the inner
  // source.
  if (failRead_ != 0 && (reads_ == failRead_ || (readsAfter_ && reads_ > failRead_))) {
    ++failed_;
    lastFailedSector_ = first;
    return false;
  }
  return inner_.ReadSectors(first, count, buffer);
}

bool FaultInjectingSource::WriteSectors(uint32_t first, uint32_t count, const void* buffer) {
  ++writes_;
  // Writes follow the same rule with their own counter and target.
  if (failWrite_ != 0 && (writes_ == failWrite_ || (writesAfter_ && writes_ > failWrite_))) {
    ++failed_;
    lastFailedSector_ = first;
    return false;
  }
  return inner_.WriteSectors(first, count, buffer);
}

}  // namespace vesp::fat_testing
