#pragma once
// "vl_fetch": forwards one HTTP request of a page to the maker's portal and
// hands back the reply as a `FetchResponse` in JSON text.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "shell/shell.h"

namespace zembra_app {

struct FetchRequest {
  std::string url;
  std::string method;
  std::optional<std::string> body;  // absent: the request has no body at all
  std::vector<std::pair<std::string, std::string>> headers;
};

struct FetchResponse {
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;  // lower-case name -> first value
  std::string body;                            // standard base64 with "=" padding
};

// The largest reply body handed to a page, before encoding (64 MiB).
constexpr std::size_t kMaxFetchBody = 67108864;

// Calls in flight at once; a call beyond is refused at once.
constexpr std::size_t kMaxFetchesInFlight = 64;

// All calls in flight together hold at most this many bytes of reply text
// (the body's base64 inside the reply's JSON), from their first body bytes
// until the reply has been handed to the page. One reply of the largest size
// fits beside a few small ones; a second large one waits for room. On its
// way to the page a reply is copied a few times more (the script value, its
// serialization for the page), so the main process needs several times the
// budget at its peak.
constexpr std::size_t kFetchBudgetBytes = 128u * 1024u * 1024u;

// How long a call waits for room before it is refused.
constexpr int kFetchBudgetWaitSeconds = 180;

// The refusal of a call that finds no room in the budget in time.
inline constexpr char kFetchBudgetRefusal[] =
    "Die Anfragen an das Portal brauchen gerade zu viel Speicher; bitte später erneut versuchen.";

// Redirects followed at most.
constexpr int kMaxFetchRedirects = 5;

struct FetchLimits {
  // A transfer that delivers nothing for this long ends with an error.
  long stall_seconds = 60;
};

// ---- pure decisions --------------------------------------------------------

// Reads the named arguments in the order url, method, body, headers; the
// first one that fails gives the argument error and the rest are not read.
zplatform::Result<FetchRequest> read_fetch_args(const nlohmann::json& args);

// True when `url` starts, byte for byte, with `portal_origin` + "/".
bool within_portal(std::string_view url, std::string_view portal_origin);

// An HTTP token (RFC 9110): one or more of the "tchar" characters.
bool is_http_token(std::string_view text);
// Tab and printable ASCII only.
bool is_plain_header_value(std::string_view text);

// Refuses a method that is not a token, and a header whose name is not a
// token or whose value holds anything but tab and printable ASCII, so that
// nothing from the page can add lines to the request.
zplatform::Status check_request_texts(const FetchRequest& request);

// The page's headers that go out: all but "host" and "content-length" (in any
// letter case), with the names as the page wrote them.
std::vector<std::pair<std::string, std::string>> headers_to_send(
    const std::vector<std::pair<std::string, std::string>>& headers);

// The libcurl header lines for the page's headers (already checked and
// filtered), plus what the gzip rule asks: when the page set a "range" but no
// "accept-encoding", the client's own gzip request is left out. A body goes
// out without a content type unless the page gave one.
std::vector<std::string> curl_header_lines(const std::vector<std::pair<std::string, std::string>>& headers,
                                           bool has_body = false);

// The request that follows a redirect reply (`status`, `location` already
// absolute): refused when it leaves http(s) or goes from https to http. The
// page's "Authorization" is never sent again; its other headers go on only
// within the same origin. 303 turns every method but HEAD into a GET without
// body, 301 and 302 turn a POST into one.
zplatform::Result<FetchRequest> redirected_request(const FetchRequest& current, long status,
                                                   const std::string& location);

// Folds the header lines of the final reply ("Name: value", status line and
// the blank end line allowed) into lower-case name -> first value, blanks
// around the value removed; a name whose first value holds anything but tab
// and printable ASCII is left out.
std::map<std::string, std::string> fold_reply_headers(const std::vector<std::string>& lines);

std::string base64_encode(std::string_view bytes);

// Base64 of a byte stream that arrives in pieces of any size, written onto the
// end of `out` as it comes: once ended, `out` has gained exactly the text
// base64_encode gives for all pieces joined. A large reply is thus encoded
// while it arrives and never held as bytes.
struct Base64Stream {
  std::string* out = nullptr;
  unsigned char held[2] = {0, 0};  // the bytes short of a whole group of three
  std::size_t held_count = 0;
};
void base64_stream_add(Base64Stream& stream, std::string_view piece);
// Writes the held bytes with their "=" padding.
void base64_stream_end(Base64Stream& stream);

// The JSON text of a reply, keys in the order "status", "headers", "body".
// The page receives it as text and parses it, which keeps that order.
std::string fetch_response_json(FetchResponse response);

// ---- effects ---------------------------------------------------------------

// The blocking exchange on a fresh client of its own.
zplatform::Result<FetchResponse> run_portal_request(const FetchRequest& request, const FetchLimits& limits = {});

// A call's share of `kFetchBudgetBytes`; given back when it goes.
class FetchBudgetShare {
 public:
  FetchBudgetShare() = default;
  FetchBudgetShare(FetchBudgetShare&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  FetchBudgetShare& operator=(FetchBudgetShare&&) = delete;
  FetchBudgetShare(const FetchBudgetShare&) = delete;
  ~FetchBudgetShare() { give_back(); }

  std::size_t bytes() const { return bytes_; }
  // Grows the share to `total` bytes. Waits for room (at most
  // `kFetchBudgetWaitSeconds`) while another call is under way that will
  // give its share back; a call that holds a share and would wait only for
  // calls that wait themselves is refused instead, so they never wait for
  // each other. False when refused.
  bool grow_to(std::size_t total);
  void give_back();

 private:
  std::size_t bytes_ = 0;
};

// How the budget stands now, for tests and figures.
struct FetchBudgetFigures {
  std::size_t held = 0;  // bytes of all shares
  int waiting = 0;       // calls waiting for room
};
FetchBudgetFigures fetch_budget_figures();

// The whole command on the calling thread: arguments, the portal prefix, the
// exchange. Gives the reply's JSON text, or the rejection text. With a
// `share`, the reply text is kept within the budget through it, and the
// share covers the text when this returns.
zplatform::Result<std::string> vl_fetch_blocking(const nlohmann::json& args, const std::string& portal_origin,
                                                 FetchBudgetShare* share = nullptr);

// The page command: runs the call on a thread of its own and returns at
// once; `respond` is called exactly once, from that thread (the shell's
// responder hands the answer to the main thread), or at once with a
// refusal when `kMaxFetchesInFlight` calls are running. The call's budget
// share is given back on the main thread once the reply has been handed
// to the page (without an `app`, when `respond` returns).
void vl_fetch(zshell::App* app, const std::string& args_json, const std::string& portal_origin,
              zshell::Responder respond);

}  // namespace zembra_app
