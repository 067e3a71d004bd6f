#include "driver_engine/io/container_detection.h"

#include <cstring>
#include <string.h>

#include "driver_engine/io/driver_io.h"
#include "driver_engine/io/driver_paths.h"

namespace vesp::driver {
namespace {

struct Signature {
  uint8_t bytes[16];
  int32_t version;
};

// The signatures in the order the search tries them: magic, big-endian cipher code, ten
// zero bytes.
constexpr Signature MakeSignature(char digit, uint16_t cipher) {
  return Signature{{'T', 'W', 'L', static_cast<uint8_t>(digit), static_cast<uint8_t>(cipher >> 8),
                    static_cast<uint8_t>(cipher & 0xFF), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                   digit - '0'};
}
constexpr Signature kSignatures[] = {
    MakeSignature('6', 12), MakeSignature('6', 11), MakeSignature('6', 99),
    MakeSignature('5', 11), MakeSignature('5', 99), MakeSignature('4', 11),
    MakeSignature('4', 99)};
constexpr int kPlainRows = 7;
constexpr int kTrailerRows = 5;  // versions 6 and 5 only
constexpr uint8_t kVersion2Magic[4] = {'T', 'W', 'L', '2'};

bool SearchRows(const uint8_t (&block)[512], int rows, int32_t& match, int32_t& version) {
  for (int row = 0; row < rows; ++row) {
    int32_t at = FindInBlock(block, kSignatures[row].bytes, sizeof kSignatures[row].bytes);
    if (at >= 0) {
      match = at;
      version = kSignatures[row].version;
      return true;
    }
  }
  return false;
}

}  // namespace

DriverQuery::~DriverQuery() {
  explicit_bzero(header, sizeof header);
  explicit_bzero(header, sizeof header);
}

int32_t FindInBlock(const uint8_t (&block)[512], const uint8_t* pattern, uint32_t length) {
  if (length == 0 || length > sizeof block) return -1;
  for (uint32_t start = 0; start + length <= sizeof block; ++start) {
    if (std::memcmp(block + start, pattern, length) == 0) return static_cast<int32_t>(start);
  }
  return -1;
}

int32_t DetectContainerType(DriverQuery& query, const char* path, uint64_t& offset,
                            int32_t& version) {
  version = 0;
  offset = ~0ull;
  if (query.status != 0) return query.status;
  if (!OpenDriverDevice(query.link)) {
    query.status = query.link.status();
    return query.status;
  }
  if (path == nullptr || path[0] == '\0' || !RequestPathFits(path, true)) {
    query.status = 90;
    return 90;
  }
  uint64_t position = 0;
  int32_t match = -1;
  int32_t found = 0;
  if (ReadHeaderBlock(path, query.header, false, position, query.link) &&
      SearchRows(query.header, kPlainRows, match, found)) {
    offset = position + static_cast<uint64_t>(match);
    version = found;
    return 0;
  }
  if (!HasDevicePrefix(path) && ReadHeaderBlock(path, query.header, true, position, query.link) &&
      SearchRows(query.header, kTrailerRows, match, found)) {
    offset = position + static_cast<uint64_t>(match);
    version = found;
    return 0;
  }
  if (ReadHeaderBlock(path, query.header, false, position, query.link)) {
    match = FindInBlock(query.header, kVersion2Magic, sizeof kVersion2Magic);
    if (match >= 0) {
      offset = static_cast<uint64_t>(match);
      version = 2;
      return 0;
    }
  }
  query.status = -99;
  return -99;
}

}  // namespace vesp::driver
