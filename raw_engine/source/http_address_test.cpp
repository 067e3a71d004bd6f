#include "raw_engine/source/http_address.h"

#include <gtest/gtest.h>

namespace VespRawDetail {
namespace {

struct SplitCase {
  const char* address;
  const char* url;
  const char* credentials;
  HttpScheme scheme;
};

TEST(SplitHttpAddress, TakesTheLoginOnlyOutOfTheAuthority) {
  const SplitCase cases[] = {
      {"http://host/path/file.twly", "http://host/path/file.twly", "", HttpScheme::kHttp},
      {"https://user:pass@host/file", "https://host/file", "user:pass", HttpScheme::kHttps},
      {"HTTP://user@host:8080/f", "HTTP://host:8080/f", "user", HttpScheme::kHttp},
      {"http://host/dir/a@b.twly", "http://host/dir/a@b.twly", "", HttpScheme::kHttp},
      {"http://host/f?mail=u:p@evil.example", "http://host/f?mail=u:p@evil.example", "",
       HttpScheme::kHttp},
      {"http://host#u:p@evil", "http://host#u:p@evil", "", HttpScheme::kHttp},
      {"http://u:p@host?q", "http://host?q", "u:p", HttpScheme::kHttp},
      {"host/file", "host/file", "", HttpScheme::kNone},
      {"u:p@host/file", "host/file", "u:p", HttpScheme::kNone},
      {"ftp://u:p@host/file", "ftp://host/file", "u:p", HttpScheme::kOther},
      {"file:///etc/passwd", "file:///etc/passwd", "", HttpScheme::kOther},
      {"", "", "", HttpScheme::kNone},
  };
  for (const auto& c : cases) {
    HttpAddress a;
    SplitHttpAddress(c.address, a);
    EXPECT_EQ(a.url, c.url) << c.address;
    EXPECT_EQ(a.credentials, c.credentials) << c.address;
    EXPECT_EQ(a.scheme, c.scheme) << c.address;
  }
}

}  // namespace
}  // namespace VespRawDetail
