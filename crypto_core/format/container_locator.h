// Finding a container inside a file: first the signature table over the first 512
// bytes, then through the glue trailer at the file's end, then the old "TWL2" magic.
// Every reader of containers (local file, HTTP byte ranges, the driver engine's
// detection, the driver stand-in's mounts) runs this one search over its own
// ContainerByteReader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto_core/format/header_records.h"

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

// Whether the search looks behind a glue trailer. A file whose length cannot be had still
// takes that step (with offset 0, which finds nothing new); a device, which carries no
// glued container, skips it.
enum class TrailerStep { kTake, kSkip };

// True when a container was found; `location` is then set. False: no container (the
// callers report it as their own "no header" error).
//
// The first window may be short: a file of fewer than 512 bytes is searched as far as it
// goes (the rest counts as zero), and what it holds is judged when its header is read.
// The window behind a trailer must be whole: the offset comes from the file's last bytes,
// whoever wrote them, and a glued header is followed by the rest of its container, so an
// offset with less than a sector of the file behind it names no container.
bool LocateContainer(ContainerByteReader& reader, ContainerLocation* location,
                     TrailerStep trailer = TrailerStep::kTake);

}  // namespace vesp::crypto
