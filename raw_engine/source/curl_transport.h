// The HTTP transport over libcurl's easy interface (loaded on first use): one HEAD request for the
// size, then ranged GETs. Every transfer has an easy handle of its own; the handles of one
// transport share one connection cache and DNS cache, so the reads still go over one
// connection while the server keeps it open.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "raw_engine/source/curl_library.h"
#include "raw_engine/source/http_address.h"
#include "raw_engine/source/http_transport.h"

namespace VespRawDetail {

// Loads and initialises libcurl once per process; false when that failed.
bool EnsureCurlReady();

// How long a transport waits for a server. Tests shorten them; the product uses the defaults.
struct HttpLimits {
  // One request from its start to its last byte.
  long requestSeconds = 300;
  // An answer that arrives slower than this many bytes a second ...
  long lowSpeedBytesPerSecond = 2048;
  // ... for this many seconds in a row fails.
  long lowSpeedSeconds = 30;
  // Every request of the open together, from the transport's creation to OpenDone().
  std::chrono::milliseconds openBound{std::chrono::seconds(120)};
};

class CurlTransport final : public IHttpTransport {
 public:
  // Takes url and credentials from `address`. Null when libcurl is not usable.
  static std::unique_ptr<CurlTransport> Create(HttpAddress& address,
                                               const HttpLimits& limits = HttpLimits());
  ~CurlTransport() override;

  HttpHeadResult Head() override;
  HttpRangeResult GetRange(uint64_t offset, size_t count, uint8_t* target) override;
  void Reset() override;
  bool OpenTimeSpent() const override { return openTimeSpent_; }
  void OpenDone() override { openDone_ = true; }

 private:
  CurlTransport(const CurlCalls& curl, const HttpLimits& limits);
  // A configured easy handle for one transfer, or null (also when the open's time is spent).
  CURL* NewHandle();
  // After a failed transfer: notes whether the open's time ran out.
  void NoteFailure(CURLcode result);

  const CurlCalls* curl_;
  HttpLimits limits_;
  std::chrono::steady_clock::time_point openDeadline_;
  bool openDone_ = false;
  bool openTimeSpent_ = false;
  bool cutByOpenBound_ = false;  // the last transfer's time-out was the open's time left
  std::string url_;
  std::string credentials_;
  bool secureOnly_ = false;
  CURLSH* share_ = nullptr;  // connections and DNS answers kept between transfers
};

}  // namespace VespRawDetail
