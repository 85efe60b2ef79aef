/*
 * Fetches a URL into `dest` by handing `write_via_part_file` a fill step that runs one libcurl
 * transfer. libcurl passes each chunk of the body to `on_body`, which writes it to the part file's
 * descriptor and records any write error in a `Sink`. The part file replaces `dest` only when the
 * transfer succeeds and the body is larger than 1000 bytes.
 */
#include "bridge/download.h"

#include <curl/curl.h>

#include "bridge/part_file.h"
#include "platform/http.h"

namespace zembra_app::bridge {

namespace {

// Bodies of this size or smaller are error pages, not downloads.
constexpr std::int64_t kLargestRefusedBody = 1000;

// Carries the part file's descriptor into `on_body` and brings back the text of a failed write.
struct Sink {
  int fd = -1;
  std::string error;
};

// `size * count` is the chunk's length; returning any other number makes libcurl end the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t bytes = size * count;
  if (auto written = write_all(sink->fd, data, bytes); !written) {
    sink->error = written.error();
    return 0;  // libcurl stops the transfer with a write error
  }
  return bytes;
}

}  // namespace

// With `kLargestRefusedBody`, a body of 1000 bytes or fewer fails with "zu klein", e.g. a 512-byte
// reply fails as "zu klein: 512 Bytes", and `dest` stays as it was.
zplatform::Status download_to_file(const std::string& url, const std::string& dest) {
  return write_via_part_file(
      dest,
      [&](int fd) -> zplatform::Status {
        zplatform::CurlHandle curl = zplatform::new_curl_handle();
        if (!curl) return zplatform::fail("libcurl nicht verfügbar");
        Sink sink{fd, {}};
        char error[CURL_ERROR_SIZE] = {0};
        CURL* h = curl.get();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 900L);
        // "*" bypasses a proxy for every host, including one named in the environment.
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        // An HTTP status of 400 or above fails the transfer instead of saving the error page as
        // the file.
        curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 8192L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
        const CURLcode code = curl_easy_perform(h);
        if (code != CURLE_OK) {
          // The sink's text comes first, because a failed write otherwise reaches the caller only
          // as libcurl's generic write error.
          if (!sink.error.empty()) return zplatform::fail(sink.error);
          return zplatform::fail(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code)));
        }
        return {};
      },
      kLargestRefusedBody);
}

}  // namespace zembra_app::bridge
