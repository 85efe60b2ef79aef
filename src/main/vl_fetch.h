#pragma once
// "vl_fetch": forwards one HTTP request of a page to the maker's portal and
// hands back the reply as a `FetchResponse` in JSON text.

#include <chrono>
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

// All calls in flight together hold at most this many bytes: the reply text
// each has received so far (the body's base64 inside the reply's JSON), kept
// until the reply has been handed to the page, and its request. A call takes
// its share step by step as its reply arrives, never more than one step
// ahead, so a reply that announces much and sends little holds little. On
// its way to the page a reply is copied a few times more (the script value,
// its serialization for the page), so the main process needs several times
// the budget at its peak.
constexpr std::size_t kFetchBudgetBytes = 128u * 1024u * 1024u;

// The largest step a share grows by at once; a small reply's share grows by
// its own size, from a first step of `kFetchShareFirstStep`.
constexpr std::size_t kFetchShareStep = 4u * 1024u * 1024u;
constexpr std::size_t kFetchShareFirstStep = 64u * 1024u;

// The refusal of a call that finds no room in the budget before its deadline.
inline constexpr char kFetchBudgetRefusal[] =
    "Die Anfragen an das Portal brauchen gerade zu viel Speicher; bitte später erneut versuchen.";

// The longest a call may take from start to answer, waits for room
// included, so that no call holds its share (nor its thread) for long. A
// reply of the largest size still arrives at some 300 KiB/s.
constexpr int kFetchDeadlineSeconds = 240;

// The refusal of a call that has not ended by its deadline.
inline constexpr char kFetchDeadlineRefusal[] =
    "Das Portal hat nicht innerhalb von 4 Minuten geantwortet; bitte später erneut versuchen.";

// The largest request a page may send: its arguments (address, headers and
// body) as they reach the command. The page's proxy forwards only text
// bodies (form data and files are dropped), so this is far above any real
// request, and it keeps calls that wait for room from holding much.
constexpr std::size_t kMaxFetchRequestBytes = 8u * 1024u * 1024u;

inline constexpr char kFetchRequestTooLarge[] =
    "Die Anfrage an das Portal ist größer als 8 MiB und wurde nicht gesendet.";

// Redirects followed at most.
constexpr int kMaxFetchRedirects = 5;

struct FetchLimits {
  // A transfer that delivers nothing for this long ends with an error.
  long stall_seconds = 60;
  // The whole call, from its start to its answer.
  std::chrono::milliseconds deadline{kFetchDeadlineSeconds * 1000};
};

// ---- pure decisions --------------------------------------------------------

// One call's place in the budget: what it holds, and the most it may come to
// hold (its request, and its reply at the length the reply announced, or at
// the largest size while the length is unknown).
struct BudgetHolding {
  std::size_t held = 0;
  std::size_t most = 0;
};

// True when there is an order in which every call can grow to its most, each
// giving all back when done, within `budget`: then calls that wait for room
// always have one call ahead of them that can end.
bool budget_leaves_a_way_out(const std::vector<BudgetHolding>& holdings, std::size_t budget);

enum class BudgetStep { kGrant, kWait, kRefuse };

// Whether a call may hold `asked` beside the calls holding `others` now:
// granted when it fits and still leaves a way out; refused only when it can
// never fit; otherwise it waits for room, which the calls ahead will give.
BudgetStep budget_step(const std::vector<BudgetHolding>& others, BudgetHolding asked, std::size_t budget);

// The share a call takes when the bytes it holds grow to `need`: one step
// ahead (its own size while small, at most `kFetchShareStep`), never beyond
// its `most`.
std::size_t next_share(std::size_t need, std::size_t most);

// True when a call's arguments, as the page sent them, are within
// `kMaxFetchRequestBytes`.
bool request_fits(std::size_t args_bytes);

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
  FetchBudgetShare();
  FetchBudgetShare(const FetchBudgetShare&) = delete;
  FetchBudgetShare& operator=(const FetchBudgetShare&) = delete;
  ~FetchBudgetShare() { give_back(); }

  std::size_t bytes() const { return bytes_; }
  // Grows the share to `total` bytes, with `most` as the most it may come to
  // hold (`budget_step`). Waits for room until `deadline`; false when refused
  // or out of time.
  bool grow_to(std::size_t total, std::size_t most, std::chrono::steady_clock::time_point deadline);
  // Gives back all but `total` bytes.
  void shrink_to(std::size_t total);
  // Nothing more will be asked: the most becomes what the share holds.
  void settle();
  void give_back();

 private:
  std::size_t id_ = 0;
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
// `share`, the request and the reply text are kept within the budget through
// it, and the share covers them when this returns.
zplatform::Result<std::string> vl_fetch_blocking(const nlohmann::json& args, const std::string& portal_origin,
                                                 FetchBudgetShare* share = nullptr, const FetchLimits& limits = {});

// The page command: runs the call on a thread of its own and returns at
// once; `respond` is called exactly once, from that thread (the shell's
// responder hands the answer to the main thread), or at once with a
// refusal when `kMaxFetchesInFlight` calls are running or the request is
// too large. The call's budget share is given back on the main thread once
// the reply has been handed to the page (without an `app`, when `respond`
// returns).
void vl_fetch(zshell::App* app, const std::string& args_json, const std::string& portal_origin,
              zshell::Responder respond, const FetchLimits& limits = {});

}  // namespace zembra_app
