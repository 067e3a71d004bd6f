#include "driver_engine/io/container_detection.h"

#include <string.h>
#include <cstring>

#include "crypto_core/format/container_locator.h"
#include "crypto_core/format/header_signature.h"
#include "driver_engine/io/driver_io.h"
#include "driver_engine/io/driver_paths.h"

namespace vesp::driver {
namespace {

// Rows 0 to 6 of the signature table are searched in the first block, rows 0 to 4
// (versions 6 and 5) behind a trailer.
constexpr int kLastPlainRow = 6;
constexpr int kLastTrailerRow = 4;
constexpr uint8_t kVersion2Magic[4] = {'T', 'W', 'L', '2'};

bool SearchRows(const uint8_t (&block)[512], int lastRow, int32_t& match, int32_t& version) {
  size_t position = 0;
  int row = crypto::FindSignatureRow(block, sizeof block, 0, lastRow, &position);
  if (row < 0) return false;
  match = static_cast<int32_t>(position);
  version = crypto::kSignatureRows[row].version;
  return true;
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
  const FileIdentity* expected = query.expected ? &*query.expected : nullptr;
  if (ReadHeaderBlock(path, query.header, false, position, query.link, expected) &&
      SearchRows(query.header, kLastPlainRow, match, found)) {
    offset = position + static_cast<uint64_t>(match);
    version = found;
    return 0;
  }
  if (!HasDevicePrefix(path) &&
      ReadHeaderBlock(path, query.header, true, position, query.link, expected) &&
      SearchRows(query.header, kLastTrailerRow, match, found)) {
    offset = position + static_cast<uint64_t>(match);
    version = found;
    return 0;
  }
  if (ReadHeaderBlock(path, query.header, false, position, query.link, expected)) {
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
