/*
 * Downloads an address over HTTP or HTTPS with libcurl, either into a newly created file or into a
 * string held in memory. Both public functions wrap their destination in a body callback and hand
 * it to `perform`. `perform` confines the transfer and every redirect to one scheme, checks TLS
 * peers and host names, uses no proxy, and polls the stop function through libcurl's progress
 * callback. A callback that refuses data ends the transfer as a write error, and `fetch_to_file`
 * then deletes its partly written file.
 */
#include "bridge/release_fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "platform/http.h"
#include "platform/process.h"

namespace zembra_app::bridge {

namespace {

using BodyFn = std::function<bool(const char*, std::size_t)>;

// `user` is the BodyFn that `perform` keeps alive for the whole transfer; each call carries size *
// count bytes.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* fn = static_cast<BodyFn*>(user);
  const std::size_t bytes = size * count;
  return (*fn)(data, bytes) ? bytes : 0;  // 0 makes libcurl stop with a write error
}

// libcurl calls this repeatedly during the transfer because NOPROGRESS is 0; an empty StopFn never
// aborts.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const StopFn*>(user);
  return *stop && (*stop)() ? 1 : 0;  // non-zero makes libcurl abort
}

zplatform::Status perform(const std::string& url, const std::string& scheme, BodyFn body, const StopFn& stop) {
  if (scheme != "https" && scheme != "http") return zplatform::fail("unsupported scheme");
  if (url.rfind(scheme + "://", 0) != 0) return zplatform::fail("address outside the release host's scheme");
  zplatform::CurlHandle curl = zplatform::new_curl_handle();
  CURL* h = curl.get();
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, scheme.c_str());
  // Limiting redirect protocols as well keeps a redirect from leaving the scheme, for example from
  // https to http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kFetchMaxRedirects);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kFetchTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kFetchLowSpeedBytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kFetchLowSpeedSeconds);
  // Never a proxy, whatever the environment says.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) return zplatform::fail(error[0] ? std::string(error) : curl_easy_strerror(code));
  return {};
}

}  // namespace

zplatform::Status fetch_to_file(const std::string& url, const std::string& scheme, const std::string& dest,
                                std::uint64_t max_bytes, mode_t mode, const StopFn& stop) {
  // O_EXCL fails on any existing file rather than overwriting it, and O_NOFOLLOW refuses a
  // symbolic link at `dest`.
  zplatform::Fd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return zplatform::fail("cannot create " + dest);
  std::uint64_t written = 0;
  bool too_long = false;
  BodyFn write_all = [&](const char* data, std::size_t n) {
    // Counted here, not from the announced length: a body without one, or
    // one that runs past it, is stopped all the same.
    if (n > max_bytes - written) {
      too_long = true;
      return false;
    }
    written += n;
    while (n > 0) {
      ssize_t w = ::write(fd.get(), data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };
  auto status = perform(url, scheme, write_all, stop);
  // This replaces libcurl's generic write-error text with the real cause.
  if (too_long) status = zplatform::fail(dest + ": longer than " + std::to_string(max_bytes) + " bytes");
  if (status.ok() && ::close(fd.release()) != 0) status = zplatform::fail("cannot write " + dest);
  if (!status.ok()) {
    fd.reset();
    ::unlink(dest.c_str());
  }
  return status;
}

zplatform::Result<std::string> fetch_text(const std::string& url, const std::string& scheme, std::size_t limit,
                                          const StopFn& stop) {
  std::string text;
  BodyFn append = [&](const char* data, std::size_t n) {
    // The length is checked before appending, so `text` never grows past `limit`.
    if (text.size() + n > limit) return false;
    text.append(data, n);
    return true;
  };
  auto status = perform(url, scheme, append, stop);
  if (!status.ok()) return zplatform::fail(status.error());
  return text;
}

}  // namespace zembra_app::bridge
