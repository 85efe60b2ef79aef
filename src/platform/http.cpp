#include "platform/http.h"

#include <mutex>

#include "platform/fail_fast.h"

namespace zplatform {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) fail_fast("libcurl set-up", curl_easy_strerror(code));
  });
}

}  // namespace

CurlHandle new_curl_handle() {
  global_init_once();
  CurlHandle handle(curl_easy_init());
  if (!handle) fail_fast("libcurl", "no easy handle (out of memory)");
  CURL* h = handle.get();
  // Anything else (file:, ftp:, gopher: ...) must not be reachable, neither
  // directly nor by a redirect a server sends.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Time-outs must not use SIGALRM: calls run on worker threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  return handle;
}

bool append_header(CurlHeaders& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (!grown) return false;
  // On success libcurl returns the same head (or the new one for an empty list).
  list.release();
  list.reset(grown);
  return true;
}

}  // namespace zplatform
