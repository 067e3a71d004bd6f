#include "raw_engine/source/http_address.h"

#include <string.h>

#include <cctype>

namespace VespRawDetail {

HttpAddress::~HttpAddress() {
  // The credentials hold a password: wipe the characters before the string goes.
  if (!credentials.empty()) explicit_bzero(credentials.data(), credentials.size());
}

namespace {

HttpScheme ClassifyScheme(std::string_view scheme) {
  auto equals = [&](std::string_view want) {
    if (scheme.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(scheme[i])) != want[i]) return false;
    }
    return true;
  };
  if (equals("http")) return HttpScheme::kHttp;
  if (equals("https")) return HttpScheme::kHttps;
  return HttpScheme::kOther;
}

}  // namespace

void SplitHttpAddress(std::string_view address, HttpAddress& out) {
  out.url.clear();
  out.credentials.clear();
  out.scheme = HttpScheme::kNone;

  std::string_view prefix;
  std::string_view rest = address;
  const size_t marker = address.find("://");
  if (marker != std::string_view::npos) {
    prefix = address.substr(0, marker + 3);
    rest = address.substr(marker + 3);
    out.scheme = ClassifyScheme(address.substr(0, marker));
  }
  const size_t authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  const size_t at = authority.find('@');
  out.url.reserve(address.size());
  out.url.append(prefix);
  if (at == std::string_view::npos) {
    out.url.append(rest);
    return;
  }
  out.credentials.assign(authority.substr(0, at));
  out.url.append(rest.substr(at + 1));
}

}  // namespace VespRawDetail
