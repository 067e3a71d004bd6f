#include "raw_engine/source/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace VespRawDetail {

namespace {

// The library's ABI name: the one the linker would have recorded.
constexpr const char* kCurlLibrary = "libcurl.so.4";

template <typename Function>
bool Bind(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(library, name));
  return out != nullptr;
}

bool Load(CurlCalls& calls) {
  void* library = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  const bool bound = Bind(library, "curl_global_init", calls.globalInit) &&
                     Bind(library, "curl_easy_init", calls.easyInit) &&
                     Bind(library, "curl_easy_setopt", calls.easySetopt) &&
                     Bind(library, "curl_easy_perform", calls.easyPerform) &&
                     Bind(library, "curl_easy_getinfo", calls.easyGetinfo) &&
                     Bind(library, "curl_easy_cleanup", calls.easyCleanup) &&
                     Bind(library, "curl_share_init", calls.shareInit) &&
                     Bind(library, "curl_share_setopt", calls.shareSetopt) &&
                     Bind(library, "curl_share_cleanup", calls.shareCleanup);
  if (!bound) {
    dlclose(library);
    return false;
  }
  return calls.globalInit(CURL_GLOBAL_ALL) == CURLE_OK;
}

}  // namespace

const CurlCalls* LoadedCurl() {
  static std::once_flag once;
  static CurlCalls calls{};
  static bool ready = false;
  std::call_once(once, [] { ready = Load(calls); });
  return ready ? &calls : nullptr;
}

}  // namespace VespRawDetail
