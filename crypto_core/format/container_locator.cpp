#include "crypto_core/format/container_locator.h"

#include <string.h>

#include <cstring>

#include "crypto_core/format/header_signature.h"
#include "platform/byte_order.h"

namespace vesp::crypto {

using vesp::platform::LoadBe64;

namespace {

// The plain byte-by-byte search: a failed partial match restarts one byte after where
// it began.
bool FindBytes(const uint8_t* haystack, size_t length, const uint8_t* needle, size_t needleLength,
               size_t* position) {
  if (length < needleLength) return false;
  for (size_t at = 0; at + needleLength <= length; ++at) {
    if (std::memcmp(haystack + at, needle, needleLength) == 0) {
      *position = at;
      return true;
    }
  }
  return false;
}

// Searches the window for signature rows 0 .. rowCount - 1 in order; the first row that
// occurs anywhere wins, at its first position. The row, or -1.
int FindSignatureRow(const uint8_t* window, int rowCount, size_t* position) {
  for (int row = 0; row < rowCount; ++row) {
    uint8_t pattern[sizeof(HeaderSignature)];
    SignatureRowBytes(row, pattern);
    if (FindBytes(window, kSearchWindow, pattern, sizeof pattern, position)) return row;
  }
  return -1;
}

// The window holds the header bytes it was read from until the search returns.
struct Window {
  uint8_t bytes[kSearchWindow];
  ~Window() { explicit_bzero(bytes, sizeof bytes); }

  // The window at offset, its tail zero after a short read; how many bytes were read.
  size_t Read(ContainerByteReader& reader, uint64_t offset) {
    std::memset(bytes, 0, sizeof bytes);
    const size_t got = reader.ReadAt(offset, bytes, sizeof bytes);
    return got > sizeof bytes ? sizeof bytes : got;
  }
};

// The offset the trailer names; 0 when the file is too short or the trailer unreadable.
uint64_t TrailerOffset(ContainerByteReader& reader) {
  uint64_t length = 0;
  if (!reader.Length(&length) || length < kGlueTrailerLength) return 0;
  uint8_t trailer[sizeof(GlueTrailer)] = {};
  if (reader.ReadAt(length - kGlueTrailerLength, trailer, sizeof trailer) != sizeof trailer)
    return 0;
  return LoadBe64(trailer);
}

}  // namespace

bool LocateContainer(ContainerByteReader& reader, ContainerLocation* location,
                     TrailerStep trailer) {
  Window window;
  size_t position = 0;

  window.Read(reader, 0);
  int row = FindSignatureRow(window.bytes, kSignatureRowCount, &position);
  if (row >= 0) {
    *location = ContainerLocation{position, kSignatureRows[row].version, false};
    return true;
  }

  if (trailer == TrailerStep::kTake) {
    const uint64_t offset = TrailerOffset(reader);
    if (offset <= static_cast<uint64_t>(INT64_MAX) &&
        window.Read(reader, offset) == kSearchWindow) {
      row = FindSignatureRow(window.bytes, kTrailerSignatureRowCount, &position);
      if (row >= 0) {
        *location = ContainerLocation{offset + position, kSignatureRows[row].version, true};
        return true;
      }
    }
  }

  window.Read(reader, 0);
  if (FindBytes(window.bytes, kSearchWindow, reinterpret_cast<const uint8_t*>(kMagicV2),
                kMagicLength, &position)) {
    *location = ContainerLocation{position, HEADER_V2, false};
    return true;
  }
  return false;
}

}  // namespace vesp::crypto
