#pragma once
// The one libcurl layer of the program: owning handles and a fresh, restricted
// easy handle. Callers set the options of their own request on top.

#include <curl/curl.h>

#include <memory>

namespace zplatform {

struct CurlEasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlSlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using CurlHandle = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlHeaders = std::unique_ptr<curl_slist, CurlSlistFree>;

// A new easy handle that speaks only http and https (redirects included) and
// never raises signals, so it is safe on any thread. libcurl's global set-up
// runs once, on the first call.
CurlHandle new_curl_handle();

// Appends `line` to `list`; false when libcurl could not allocate (the list is
// left as it was).
bool append_header(CurlHeaders& list, const char* line);

}  // namespace zplatform
