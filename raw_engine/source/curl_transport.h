// The HTTP transport over libcurl's easy interface (loaded on first use): one HEAD request for the
// size, then ranged GETs on one reused handle (one connection while the server keeps it open).
#pragma once

#include <memory>
#include <string>

#include "raw_engine/source/curl_library.h"
#include "raw_engine/source/http_address.h"
#include "raw_engine/source/http_transport.h"

namespace VespRawDetail {

// Loads and initialises libcurl once per process; false when that failed.
bool EnsureCurlReady();

class CurlTransport final : public IHttpTransport {
 public:
  // Takes url and credentials from `address`. Null when libcurl is not usable.
  static std::unique_ptr<CurlTransport> Create(HttpAddress& address);
  ~CurlTransport() override;

  HttpHeadResult Head() override;
  HttpRangeResult GetRange(uint64_t offset, size_t count, uint8_t* target) override;
  void Reset() override;

 private:
  explicit CurlTransport(const CurlCalls& curl) : curl_(&curl) {}
  void* NewHandle();  // a configured easy handle, or null

  const CurlCalls* curl_;
  std::string url_;
  std::string credentials_;
  bool secureOnly_ = false;
  void* handle_ = nullptr;  // CURL*, kept for connection reuse
};

}  // namespace VespRawDetail
