#include "crypto_core/format/container_locator.h"

#include <cstring>

#include "crypto_core/format/header_records.h"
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

// Reads the first 512 bytes; a shorter file leaves the rest zero.
void ReadWindow(ContainerByteReader& reader, uint64_t offset, uint8_t* window, size_t* got) {
  std::memset(window, 0, kSearchWindow);
  *got = reader.ReadAt(offset, window, kSearchWindow);
  if (*got > kSearchWindow) *got = kSearchWindow;
}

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

int FindSignatureRow(const uint8_t* window, size_t length, int firstRow, int lastRow,
                     size_t* position) {
  for (int row = firstRow; row <= lastRow; ++row) {
    uint8_t pattern[16];
    SignatureRowBytes(row, pattern);
    if (FindBytes(window, length, pattern, sizeof pattern, position)) return row;
  }
  return -1;
}

bool LocateContainer(ContainerByteReader& reader, ContainerLocation* location) {
  uint8_t window[kSearchWindow];
  size_t got = 0;
  size_t position = 0;

  // The whole window is searched even after a short read: its tail stays zero, and no
  // signature ends in zeros only.
  ReadWindow(reader, 0, window, &got);
  int row = FindSignatureRow(window, kSearchWindow, 0, kSignatureRowCount - 1, &position);
  if (row >= 0) {
    *location = ContainerLocation{position, kSignatureRows[row].version, false};
    return true;
  }

  // A glued container: only versions 6 and 5 are looked for behind a trailer.
  const uint64_t offset = TrailerOffset(reader);
  if (offset <= static_cast<uint64_t>(INT64_MAX)) {
    ReadWindow(reader, offset, window, &got);
    if (got == kSearchWindow) {
      row = FindSignatureRow(window, kSearchWindow, 0, 4, &position);
      if (row >= 0) {
        *location = ContainerLocation{offset + position, kSignatureRows[row].version, true};
        return true;
      }
    }
  }

  ReadWindow(reader, 0, window, &got);
  static const uint8_t kV2Magic[4] = {'T', 'W', 'L', '2'};
  if (FindBytes(window, kSearchWindow, kV2Magic, sizeof kV2Magic, &position)) {
    *location = ContainerLocation{position, HEADER_V2, false};
    return true;
  }
  return false;
}

}  // namespace vesp::crypto
