// Taking a web address apart before it reaches the HTTP library: the login that a user
// wrote into the address ("https://user:pass@host/path") is split off so that it can be
// handed to the library as credentials for that host only.
#pragma once

#include <string>
#include <string_view>

namespace VespRawDetail {

enum class HttpScheme { kNone, kHttp, kHttps, kOther };

struct HttpAddress {
  std::string url;          // what the HTTP library is asked for, without any login
  std::string credentials;  // "user:password" taken out of the authority, or empty
  HttpScheme scheme = HttpScheme::kNone;

  HttpAddress() = default;
  HttpAddress(const HttpAddress&) = delete;
  HttpAddress& operator=(const HttpAddress&) = delete;
  ~HttpAddress();
};

// The login is looked for only in the authority: the text after "://" up to the first
// "/", "?" or "#". An "@" in a path or query stays where it is, so it can never become a
// login sent to another host. Addresses whose scheme is neither http nor https are
// reported as kOther (the caller refuses them); an address without "://" has kNone.
void SplitHttpAddress(std::string_view address, HttpAddress& out);

}  // namespace VespRawDetail
