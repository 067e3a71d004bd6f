// Finding a container inside a file: first the signature table over the first 512
// bytes, then through the glue trailer at the file's end, then the old "TWL2" magic.
// Every reader of containers (local file, HTTP byte ranges, the driver engine's
// detection) runs this one search over its own ContainerByteReader.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesp::crypto {

class ContainerByteReader {
 public:
  virtual ~ContainerByteReader() = default;
  // Total length of the file in bytes; false when it cannot be had.
  virtual bool Length(uint64_t* length) = 0;
  // Reads up to `length` bytes at `offset` and returns how many were read (0 on error).
  virtual size_t ReadAt(uint64_t offset, void* buffer, size_t length) = 0;
};

struct ContainerLocation {
  uint64_t start = 0;   // byte offset of the container's first byte in the file
  int32_t version = 0;  // 6, 5, 4 or 2
  bool throughTrailer = false;
};

// The search window at the file's start and behind a trailer's offset.
constexpr size_t kSearchWindow = 512;

// True when a container was found; `location` is then set. False: no container (the
// callers report it as their own "no header" error).
bool LocateContainer(ContainerByteReader& reader, ContainerLocation* location);

// Searches `window` (up to 512 bytes) for signature rows firstRow..lastRow in order;
// the first row that occurs anywhere wins, at its first position. Returns the row or -1.
int FindSignatureRow(const uint8_t* window, size_t length, int firstRow, int lastRow,
                     size_t* position);

}  // namespace vesp::crypto
