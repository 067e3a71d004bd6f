#include "raw_engine/source/curl_transport.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "raw_engine/source/curl_library.h"
#include "raw_engine/source/range_answer.h"

namespace VespRawDetail {

namespace {

constexpr long kMaxRedirects = 10;

struct RangeTransfer {
  const CurlCalls* curl;
  CURL* handle;
  RangeAnswer* answer;
};

size_t HeaderCallback(char* data, size_t size, size_t items, void* user) {
  const size_t length = size * items;
  static_cast<RangeTransfer*>(user)->answer->OnHeaderLine(std::string_view(data, length));
  return length;
}

size_t WriteCallback(char* data, size_t size, size_t items, void* user) {
  auto* transfer = static_cast<RangeTransfer*>(user);
  const size_t length = size * items;
  long status = 0;
  if (transfer->curl->easyGetinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
    return CURL_WRITEFUNC_ERROR;
  if (!transfer->answer->OnBody(reinterpret_cast<const uint8_t*>(data), length, status)) {
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// A HEAD request must not copy anything; a body here is a misbehaving server.
size_t DiscardCallback(char*, size_t, size_t, void*) { return CURL_WRITEFUNC_ERROR; }

}  // namespace

bool EnsureCurlReady() { return LoadedCurl() != nullptr; }

CurlTransport::CurlTransport(const CurlCalls& curl, const HttpLimits& limits)
    : curl_(&curl),
      limits_(limits),
      openDeadline_(std::chrono::steady_clock::now() + limits.openBound) {}

std::unique_ptr<CurlTransport> CurlTransport::Create(HttpAddress& address,
                                                     const HttpLimits& limits) {
  const CurlCalls* curl = LoadedCurl();
  if (curl == nullptr) return nullptr;
  std::unique_ptr<CurlTransport> transport(new CurlTransport(*curl, limits));
  transport->url_.swap(address.url);
  transport->credentials_.swap(address.credentials);
  // A secure address must stay secure across redirects.
  transport->secureOnly_ = address.scheme == HttpScheme::kHttps;
  return transport;
}

CurlTransport::~CurlTransport() {
  Reset();
  if (!credentials_.empty()) explicit_bzero(credentials_.data(), credentials_.size());
}

void CurlTransport::Reset() {
  if (share_ != nullptr) curl_->shareCleanup(share_);
  share_ = nullptr;
}

void CurlTransport::NoteFailure(CURLcode result) {
  if (openDone_) return;
  // libcurl may end a transfer a few milliseconds before the deadline it was given. A
  // time-out that close to the deadline, of a transfer the bound cut short, is the bound's
  // (the low-speed limit reports the same code).
  constexpr std::chrono::milliseconds kEarly{100};
  const auto now = std::chrono::steady_clock::now();
  if (now >= openDeadline_ ||
      (result == CURLE_OPERATION_TIMEDOUT && cutByOpenBound_ && now + kEarly >= openDeadline_))
    openTimeSpent_ = true;
}

// A handle of its own for every transfer: libcurl 7.88 keeps a pointer to the last header
// of a transfer in the handle after freeing that header, and a folded first header line of
// the next answer on the same handle reads it.
CURL* CurlTransport::NewHandle() {
  using std::chrono::milliseconds;
  long timeoutMs = limits_.requestSeconds * 1000;
  if (!openDone_) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(openDeadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      openTimeSpent_ = true;
      return nullptr;
    }
    cutByOpenBound_ = left.count() < timeoutMs;
    timeoutMs = std::min<long>(timeoutMs, static_cast<long>(left.count()));
  }
  if (share_ == nullptr) {
    // Without a share every transfer connects anew: slower, never wrong.
    share_ = curl_->shareInit();
    if (share_ != nullptr &&
        (curl_->shareSetopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
         curl_->shareSetopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)) {
      Reset();
    }
  }
  CURL* h = curl_->easyInit();
  if (h == nullptr) return nullptr;
  bool ok =
      curl_->easySetopt(h, CURLOPT_URL, url_.c_str()) == CURLE_OK &&
      curl_->easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_->easySetopt(h, CURLOPT_DEFAULT_PROTOCOL, "http") == CURLE_OK &&
      curl_->easySetopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_->easySetopt(h, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
      curl_->easySetopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secureOnly_ ? "https" : "http,https") ==
          CURLE_OK &&
      curl_->easySetopt(h, CURLOPT_TIMEOUT_MS, timeoutMs) == CURLE_OK &&
      curl_->easySetopt(h, CURLOPT_LOW_SPEED_LIMIT, limits_.lowSpeedBytesPerSecond) == CURLE_OK &&
      curl_->easySetopt(h, CURLOPT_LOW_SPEED_TIME, limits_.lowSpeedSeconds) == CURLE_OK &&
      curl_->easySetopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  if (ok && share_ != nullptr) ok = curl_->easySetopt(h, CURLOPT_SHARE, share_) == CURLE_OK;
  if (ok && !credentials_.empty())
    ok = curl_->easySetopt(h, CURLOPT_USERPWD, credentials_.c_str()) == CURLE_OK;
  if (!ok) {
    curl_->easyCleanup(h);
    return nullptr;
  }
  return h;
}

HttpHeadResult CurlTransport::Head() {
  HttpHeadResult result;
  CURL* h = NewHandle();
  if (h == nullptr) {
    result.error = openTimeSpent_ ? 16 : 14;
    return result;
  }
  if (curl_->easySetopt(h, CURLOPT_NOBODY, 1L) != CURLE_OK ||
      curl_->easySetopt(h, CURLOPT_WRITEFUNCTION, DiscardCallback) != CURLE_OK) {
    curl_->easyCleanup(h);
    result.error = 14;
    return result;
  }
  const CURLcode performed = curl_->easyPerform(h);
  if (performed != CURLE_OK) {
    curl_->easyCleanup(h);
    NoteFailure(performed);
    Reset();
    result.error = 16;
    return result;
  }
  long status = 0;
  curl_off_t length = -1;
  if (curl_->easyGetinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
      curl_->easyGetinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
    curl_->easyCleanup(h);
    result.error = 15;
    return result;
  }
  curl_->easyCleanup(h);
  if (status != 200) {
    result.error = 16;
    return result;
  }
  if (length >= 0) {
    result.lengthKnown = true;
    result.length = static_cast<uint64_t>(length);
  }
  return result;
}

HttpRangeResult CurlTransport::GetRange(uint64_t offset, size_t count, uint8_t* target) {
  HttpRangeResult result;
  if (count == 0 || offset > UINT64_MAX - (count - 1)) return result;
  CURL* h = NewHandle();
  if (h == nullptr) return result;

  char range[48];
  std::snprintf(range, sizeof range, "%" PRIu64 "-%" PRIu64, offset, offset + (count - 1));
  RangeAnswer answer(offset, target, count);
  RangeTransfer transfer{curl_, h, &answer};
  const bool set = curl_->easySetopt(h, CURLOPT_RANGE, range) == CURLE_OK &&
                   curl_->easySetopt(h, CURLOPT_HEADERFUNCTION, HeaderCallback) == CURLE_OK &&
                   curl_->easySetopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
                   curl_->easySetopt(h, CURLOPT_WRITEFUNCTION, WriteCallback) == CURLE_OK &&
                   curl_->easySetopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
  const CURLcode performed = set ? curl_->easyPerform(h) : CURLE_FAILED_INIT;
  long status = 0;
  if (performed == CURLE_OK && curl_->easyGetinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
      answer.Accepted(status)) {
    result.ok = true;
    result.received = answer.Received();
  }
  curl_->easyCleanup(h);
  if (!result.ok) {
    NoteFailure(performed);
    Reset();
  }
  return result;
}

}  // namespace VespRawDetail
