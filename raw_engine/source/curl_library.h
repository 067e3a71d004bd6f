// libcurl, loaded the first time a web address is opened: a process that opens only local
// containers never maps it or the TLS, Kerberos and other libraries it pulls in.
#pragma once

#include <curl/curl.h>

namespace VespRawDetail {

// The calls of libcurl's easy and share interfaces the transport makes.
struct CurlCalls {
  CURLcode (*globalInit)(long flags);
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easyPerform)(CURL* handle);
  CURLcode (*easyGetinfo)(CURL* handle, CURLINFO info, ...);
  void (*easyCleanup)(CURL* handle);
  CURLSH* (*shareInit)();
  CURLSHcode (*shareSetopt)(CURLSH* share, CURLSHoption option, ...);
  CURLSHcode (*shareCleanup)(CURLSH* share);
};

// The library loaded and initialised, once per process (it stays loaded: libcurl's global
// state must outlive every handle); null when it cannot be loaded or initialised.
const CurlCalls* LoadedCurl();

}  // namespace VespRawDetail
