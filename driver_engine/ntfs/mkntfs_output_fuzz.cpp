// mkntfs's output in pieces of every size: the reader never reads past what it was given,
// never reports a percentage outside 0 to 100, and stops when its sink says so.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "driver_engine/ntfs/mkntfs_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 64;
  const uint32_t stopAfter = data[1];
  uint32_t seen = 0;
  vesp::ntfs::MkntfsOutput reader([&](vesp::ntfs::FormatCommand command, int32_t value) {
    if (command == vesp::ntfs::kFormatProgress && (value < 0 || value > 100)) std::abort();
    return ++seen < stopAfter;
  });
  const char* text = reinterpret_cast<const char*>(data + 2);
  size -= 2;
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    if (!reader.Feed(text + at, n)) break;
  }
  if (stopAfter > 0 && seen > stopAfter) std::abort();
  return 0;
}
