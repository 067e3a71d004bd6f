/*
 * Stands in for a creation target: Seek only records a position, and Write copies the part of each
 * write that falls inside the volume window into the image file, at its offset within that window.
 * Whole copies of any write that reaches outside the window are also kept.
 */
#include "driver_engine/create/testing/image_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace vesp::creation::testing {

VolumeImageTarget::VolumeImageTarget(const std::string& imagePath, uint64_t volumeStart,
                                     uint64_t volumeBytes)
    : volumeStart_(volumeStart), volumeBytes_(volumeBytes) {
  fd_ = open(imagePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // If the image cannot be sized, fd_ goes back to -1 and every Write then fails.
  if (fd_ >= 0 && ftruncate(fd_, static_cast<off_t>(volumeBytes)) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

VolumeImageTarget::~VolumeImageTarget() {
  if (fd_ >= 0) close(fd_);
}

bool VolumeImageTarget::Seek(uint64_t offset) {
  position_ = offset;
  return true;
}

bool VolumeImageTarget::Write(const uint8_t* data, size_t bytes) {
  if (fd_ < 0) return false;
  // This runs before the count goes up, so a refused write is not counted.
  if (failFromWrite >= 0 && writes >= failFromWrite) return false;
  ++writes;
  const uint64_t end = position_ + bytes;
  const uint64_t volumeEnd = volumeStart_ + volumeBytes_;
  // Example: with window 512..1536, a 2048-byte write at 0 sends 1024 bytes from data+512 to image
  // offset 0, and keeps all 2048 in outside.
  const uint64_t from = std::max(position_, volumeStart_);
  const uint64_t to = std::min(end, volumeEnd);
  if (from < to) {
    const ssize_t n =
        pwrite(fd_, data + (from - position_), to - from, static_cast<off_t>(from - volumeStart_));
    if (n != static_cast<ssize_t>(to - from)) return false;
  }
  if (position_ < volumeStart_ || end > volumeEnd) {
    outside.push_back({position_, std::vector<uint8_t>(data, data + bytes)});
  }
  position_ = end;
  return true;
}

}  // namespace vesp::creation::testing
