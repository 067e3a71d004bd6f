#include "raw_engine/source/file_bytes.h"

#include <sys/types.h>
#include <unistd.h>

#include "platform/whole_io.h"

namespace VespRawDetail {

// Through lseek, so that block devices report their size as regular files do.
bool FileBytes::Length(uint64_t* length) {
  const off_t end = lseek(fd_, 0, SEEK_END);
  if (end < 0) return false;
  *length = static_cast<uint64_t>(end);
  return true;
}

size_t FileBytes::ReadAt(uint64_t offset, void* buffer, size_t length) {
  const ssize_t n = vesp::platform::ReadUpToAt(fd_, offset, buffer, length);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

bool FileBytes::ReadExact(uint64_t offset, size_t count, uint8_t* buffer) {
  return vesp::platform::ReadFullyAt(fd_, offset, buffer, count);
}

}  // namespace VespRawDetail
