#include "main/vl_fetch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "platform/http.h"
#include "platform/thread_slots.h"

namespace zembra_app {

namespace {

std::string argument_error(const char* name) { return std::string("ungültiges Argument: ") + name; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_lower(c); });
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (is_blank(text.back()) || text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view lower_name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& entry) { return ascii_lower(entry.first) == lower_name; });
}

}  // namespace

// ---- pure decisions --------------------------------------------------------

zplatform::Result<FetchRequest> read_fetch_args(const nlohmann::json& args) {
  FetchRequest request;
  const auto field = [&](const char* name) -> const nlohmann::json* {
    if (!args.is_object()) return nullptr;
    const auto found = args.find(name);
    return found == args.end() ? nullptr : &*found;
  };

  const nlohmann::json* url = field("url");
  if (!url || !url->is_string()) return zplatform::fail(argument_error("url"));
  request.url = url->get<std::string>();
  // The client would read the address only up to a NUL.
  if (request.url.find('\0') != std::string::npos) return zplatform::fail(argument_error("url"));

  const nlohmann::json* method = field("method");
  if (!method || !method->is_string()) return zplatform::fail(argument_error("method"));
  request.method = method->get<std::string>();

  const nlohmann::json* body = field("body");
  if (body && !body->is_null()) {
    if (!body->is_string()) return zplatform::fail(argument_error("body"));
    request.body = body->get<std::string>();
  }

  const nlohmann::json* headers = field("headers");
  if (headers && !headers->is_null()) {
    if (!headers->is_object()) return zplatform::fail(argument_error("headers"));
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) return zplatform::fail(argument_error("headers"));
      request.headers.emplace_back(name, value.get<std::string>());
    }
  }
  return request;
}

bool within_portal(std::string_view url, std::string_view portal_origin) {
  const std::string prefix = std::string(portal_origin) + "/";
  return url.size() >= prefix.size() && url.compare(0, prefix.size(), prefix) == 0;
}

bool budget_leaves_a_way_out(const std::vector<BudgetHolding>& holdings, std::size_t budget) {
  std::size_t held = 0;
  for (const BudgetHolding& h : holdings) held += h.held;
  if (held > budget) return false;
  // With one kind of room, the calls that need least go first: if any order
  // gets every call through, this one does.
  std::vector<BudgetHolding> order = holdings;
  std::sort(order.begin(), order.end(), [](const BudgetHolding& a, const BudgetHolding& b) {
    return a.most - std::min(a.most, a.held) < b.most - std::min(b.most, b.held);
  });
  std::size_t free_room = budget - held;
  for (const BudgetHolding& h : order) {
    if (h.most > h.held && h.most - h.held > free_room) return false;
    free_room += h.held;
  }
  return true;
}

BudgetStep budget_step(const std::vector<BudgetHolding>& others, BudgetHolding asked, std::size_t budget) {
  if (asked.held > budget) return BudgetStep::kRefuse;
  std::vector<BudgetHolding> all = others;
  all.push_back(asked);
  return budget_leaves_a_way_out(all, budget) ? BudgetStep::kGrant : BudgetStep::kWait;
}

std::size_t next_share(std::size_t need, std::size_t most) {
  const std::size_t step = std::min(std::max(need, kFetchShareFirstStep), kFetchShareStep);
  return std::max(need, std::min(need + step, most));
}

bool request_fits(std::size_t args_bytes) { return args_bytes <= kMaxFetchRequestBytes; }

bool is_http_token(std::string_view text) {
  if (text.empty()) return false;
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

bool is_plain_header_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

zplatform::Status check_request_texts(const FetchRequest& request) {
  if (!is_http_token(request.method)) return zplatform::fail("ungültige HTTP-Methode");
  for (const auto& [name, value] : request.headers) {
    if (!is_http_token(name)) return zplatform::fail("ungültiger Name eines Anfrage-Headers");
    if (!is_plain_header_value(value)) return zplatform::fail("ungültiger Wert des Anfrage-Headers " + name);
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> headers_to_send(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : headers) {
    const std::string lower = ascii_lower(entry.first);
    if (lower == "host" || lower == "content-length") continue;
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> curl_header_lines(const std::vector<std::pair<std::string, std::string>>& headers,
                                           bool has_body) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers) {
    // libcurl drops a header written "Name:" with nothing after it; "Name;"
    // is its way to send one with an empty value.
    const std::string_view trimmed = trim_blanks(value);
    lines.push_back(trimmed.empty() ? name + ";" : name + ": " + std::string(trimmed));
  }
  // The client asks for gzip itself, except when the page asked for a range
  // (or chose its own encodings, which then go out as written).
  if (has_header(headers, "range") && !has_header(headers, "accept-encoding")) lines.emplace_back("Accept-Encoding:");
  // A body above a size makes libcurl wait for "100 Continue"; the page did
  // not ask for that.
  if (!has_header(headers, "expect")) lines.emplace_back("Expect:");
  // libcurl would label a body as a form.
  if (has_body && !has_header(headers, "content-type")) lines.emplace_back("Content-Type:");
  return lines;
}

namespace {

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};

std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out = text;
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  if (!scheme) return std::nullopt;
  // Hostless addresses (file:) have a scheme only.
  return Origin{ascii_lower(*scheme), ascii_lower(part(CURLUPART_HOST, 0).value_or("")),
                part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};
}

}  // namespace

zplatform::Result<FetchRequest> redirected_request(const FetchRequest& current, long status,
                                                   const std::string& location) {
  const auto from = origin_of(current.url);
  const auto to = origin_of(location);
  if (!from || !to) return zplatform::fail("ungültige Weiterleitung: " + location);
  if (to->scheme != "http" && to->scheme != "https")
    return zplatform::fail("Weiterleitung auf ein anderes Protokoll abgelehnt: " + location);
  if (from->scheme == "https" && to->scheme == "http")
    return zplatform::fail("Weiterleitung von https auf http abgelehnt: " + location);
  FetchRequest next;
  next.url = location;
  next.method = current.method;
  next.body = current.body;
  if ((status == 303 && current.method != "HEAD") || ((status == 301 || status == 302) && current.method == "POST")) {
    next.method = "GET";
    next.body.reset();
  }
  const bool same_origin = *from == *to;
  for (const auto& entry : current.headers) {
    const std::string lower = ascii_lower(entry.first);
    if (lower == "authorization" || !same_origin) continue;
    // A body that is dropped takes its description along.
    if (!next.body && (lower == "content-type" || lower == "content-encoding")) continue;
    next.headers.push_back(entry);
  }
  return next;
}

std::map<std::string, std::string> fold_reply_headers(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> folded;
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;  // status line, end of headers
    const std::string_view name(line.data(), colon);
    if (!is_http_token(name)) continue;
    const std::string lower = ascii_lower(name);
    if (!seen.insert(lower).second) continue;  // repeated: the first value holds
    const std::string_view value = trim_blanks(std::string_view(line).substr(colon + 1));
    if (!is_plain_header_value(value)) continue;
    folded.emplace(lower, std::string(value));
  }
  return folded;
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value: a group of three bytes takes two
// look-ups instead of four.
struct Base64Pairs {
  char pair[4096][2];
};

constexpr Base64Pairs make_base64_pairs() {
  Base64Pairs table{};
  for (int v = 0; v < 4096; ++v) {
    table.pair[v][0] = kBase64Alphabet[v >> 6];
    table.pair[v][1] = kBase64Alphabet[v & 63];
  }
  return table;
}

constexpr Base64Pairs kBase64Pairs = make_base64_pairs();

// Writes the text of the whole groups of three in `in` (count a multiple of
// three) at `out`.
void encode_groups(const unsigned char* in, std::size_t count, char* out) {
  for (std::size_t i = 0; i < count; i += 3) {
    const unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, kBase64Pairs.pair[v >> 12], 2);
    std::memcpy(out + 2, kBase64Pairs.pair[v & 0xfff], 2);
    out += 4;
  }
}

// The reply text up to the opening quote of the body's value.
std::string reply_json_head(std::uint16_t status, const std::map<std::string, std::string>& headers) {
  nlohmann::ordered_json head;
  head["status"] = status;
  head["headers"] = headers;
  // Header values are checked ASCII, but a worker thread must never throw on
  // a stray byte.
  std::string text = head.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text.pop_back();  // the closing "}"
  text += ",\"body\":\"";
  return text;
}

constexpr char kReplyJsonTail[] = "\"}";

}  // namespace

void base64_stream_add(Base64Stream& stream, std::string_view piece) {
  const auto* in = reinterpret_cast<const unsigned char*>(piece.data());
  std::size_t left = piece.size();
  std::string& out = *stream.out;
  // Bytes held from the last piece first make up a group with this one's.
  if (stream.held_count > 0) {
    while (stream.held_count < 2 && left > 0) {
      stream.held[stream.held_count++] = *in++;
      --left;
    }
    if (left == 0) return;
    const unsigned char group[3] = {stream.held[0], stream.held[1], *in++};
    --left;
    stream.held_count = 0;
    const std::size_t at = out.size();
    out.resize(at + 4);
    encode_groups(group, 3, out.data() + at);
  }
  const std::size_t whole = left / 3 * 3;
  if (whole > 0) {
    const std::size_t at = out.size();
    out.resize(at + whole / 3 * 4);
    encode_groups(in, whole, out.data() + at);
  }
  for (std::size_t i = whole; i < left; ++i) stream.held[stream.held_count++] = in[i];
}

void base64_stream_end(Base64Stream& stream) {
  if (stream.held_count == 0) return;
  const unsigned v = (unsigned{stream.held[0]} << 16) | (stream.held_count == 2 ? unsigned{stream.held[1]} << 8 : 0u);
  std::string& out = *stream.out;
  out += kBase64Alphabet[(v >> 18) & 63];
  out += kBase64Alphabet[(v >> 12) & 63];
  out += stream.held_count == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
  out += '=';
  stream.held_count = 0;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  Base64Stream stream{&out};
  base64_stream_add(stream, bytes);
  base64_stream_end(stream);
  return out;
}

std::string fetch_response_json(FetchResponse response) {
  // The body goes in as it is: base64 needs no escaping, and a serializer
  // would walk up to 89 MB character by character and copy it once more.
  std::string text = reply_json_head(response.status, response.headers);
  text.reserve(text.size() + response.body.size() + sizeof kReplyJsonTail);
  text += response.body;
  text += kReplyJsonTail;
  return text;
}

// ---- effects ---------------------------------------------------------------

namespace {

struct FetchBudget {
  std::mutex lock;
  std::condition_variable room;
  std::size_t held = 0;
  int waiting = 0;  // calls waiting for room
  std::size_t last_id = 0;
  std::map<std::size_t, BudgetHolding> holdings;  // by share
};

// Never destroyed: detached fetch threads may still give shares back while
// the process ends.
FetchBudget& fetch_budget() {
  static auto* budget = new FetchBudget;
  return *budget;
}

}  // namespace

FetchBudgetShare::FetchBudgetShare() {
  FetchBudget& b = fetch_budget();
  std::lock_guard<std::mutex> hold(b.lock);
  id_ = ++b.last_id;
}

bool FetchBudgetShare::grow_to(std::size_t total, std::size_t most,
                               std::chrono::steady_clock::time_point deadline) {
  FetchBudget& b = fetch_budget();
  std::unique_lock<std::mutex> hold(b.lock);
  const auto own = b.holdings.find(id_);
  const BudgetHolding now = own == b.holdings.end() ? BudgetHolding{} : own->second;
  const BudgetHolding asked{std::max(total, now.held), std::min(std::max(most, total), kFetchBudgetBytes)};
  if (asked.held == now.held && asked.most <= now.most) {
    if (own != b.holdings.end() && asked.most < now.most) {
      own->second.most = asked.most;
      b.room.notify_all();
    }
    return true;
  }
  for (;;) {
    std::vector<BudgetHolding> others;
    for (const auto& [id, holding] : b.holdings)
      if (id != id_) others.push_back(holding);
    const BudgetStep step = budget_step(others, asked, kFetchBudgetBytes);
    if (step == BudgetStep::kRefuse) return false;
    if (step == BudgetStep::kGrant) break;
    ++b.waiting;
    const auto woke = b.room.wait_until(hold, deadline);
    --b.waiting;
    if (woke == std::cv_status::timeout) return false;
  }
  b.held += asked.held - now.held;
  if (asked.held == 0) b.holdings.erase(id_);
  else b.holdings[id_] = asked;
  bytes_ = asked.held;
  // A lower most may let a waiting call through.
  if (asked.most < now.most) b.room.notify_all();
  return true;
}

void FetchBudgetShare::shrink_to(std::size_t total) {
  if (total >= bytes_) return;
  FetchBudget& b = fetch_budget();
  {
    std::lock_guard<std::mutex> hold(b.lock);
    b.held -= bytes_ - total;
    bytes_ = total;
    if (total == 0) b.holdings.erase(id_);
    else b.holdings[id_].held = total;
  }
  b.room.notify_all();
}

void FetchBudgetShare::settle() {
  FetchBudget& b = fetch_budget();
  {
    std::lock_guard<std::mutex> hold(b.lock);
    const auto own = b.holdings.find(id_);
    if (own == b.holdings.end()) return;
    own->second.most = own->second.held;
  }
  b.room.notify_all();
}

FetchBudgetFigures fetch_budget_figures() {
  FetchBudget& b = fetch_budget();
  std::lock_guard<std::mutex> hold(b.lock);
  return FetchBudgetFigures{b.held, b.waiting};
}

void FetchBudgetShare::give_back() {
  FetchBudget& b = fetch_budget();
  {
    std::lock_guard<std::mutex> hold(b.lock);
    if (b.holdings.erase(id_) == 0) return;
    b.held -= bytes_;
  }
  bytes_ = 0;
  b.room.notify_all();
}

namespace {

// The reply text for a body of `body_bytes` after a head of `head_size`.
std::size_t reply_text_size(std::size_t head_size, std::size_t body_bytes) {
  return head_size + (body_bytes + 2) / 3 * 4 + sizeof kReplyJsonTail;
}

// What the exchange hands back as text: the body's base64 alone, or the whole
// reply text with the base64 inside it.
enum class ReplyForm { kBase64, kJsonText };

struct Exchange {
  ReplyForm form = ReplyForm::kBase64;
  CURL* handle = nullptr;
  std::vector<std::string> header_lines;  // of the latest reply only
  std::size_t body_size = 0;              // bytes received so far
  bool too_large = false;
  bool body_started = false;
  // The body's base64 as it arrives; in the JSON form after the reply's head,
  // which takes the first `head_size` characters.
  std::string text;
  std::size_t head_size = 0;
  Base64Stream encoder;
  // The call's budget share (none: unbounded), of which the request takes
  // the first `request_bytes`; the most the share may come to; whether it
  // found no room by `deadline`.
  FetchBudgetShare* share = nullptr;
  std::size_t request_bytes = 0;
  std::size_t most = 0;
  std::chrono::steady_clock::time_point deadline;
  bool no_room = false;
};

// The share a call holds now, before any reply text: its request, with room
// for a reply of the largest size to come.
std::size_t share_most_before_reply(std::size_t request_bytes) {
  return request_bytes + reply_text_size(0, kMaxFetchBody) + 4096;
}

long response_code(CURL* handle) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  // Each reply of a redirect chain (and an interim 1xx) starts with its own
  // status line; only the final one counts.
  if (line.compare(0, 5, "HTTP/") == 0) exchange->header_lines.clear();
  exchange->header_lines.emplace_back(line);
  return size * count;
}

// At the first body bytes the final reply's status and headers are known, so
// the text can start with its head. Reserving the most the text may come to
// (the announced length, or the largest size) keeps it from being copied
// while it grows, which would hold it twice for a moment; the reserved pages
// take memory only once written, so the share counts only what has arrived.
void start_body(Exchange& exchange) {
  exchange.body_started = true;
  std::map<std::string, std::string> headers = fold_reply_headers(exchange.header_lines);
  const bool encoded = headers.count("content-encoding") > 0;
  if (exchange.form == ReplyForm::kJsonText) {
    exchange.text = reply_json_head(static_cast<std::uint16_t>(response_code(exchange.handle)), headers);
    exchange.head_size = exchange.text.size();
  }
  curl_off_t announced = -1;
  curl_easy_getinfo(exchange.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  const bool known = announced > 0 && static_cast<std::size_t>(announced) <= kMaxFetchBody && !encoded;
  const std::size_t body_most = known ? static_cast<std::size_t>(announced) : kMaxFetchBody;
  exchange.most = exchange.request_bytes + reply_text_size(exchange.head_size, body_most);
  exchange.text.reserve(reply_text_size(exchange.head_size, body_most));
}

// Grows the share, a step at a time, before the text outgrows it; this is
// where a call waits for room.
bool keep_within_share(Exchange& exchange) {
  if (exchange.share == nullptr) return true;
  const std::size_t need = exchange.request_bytes + reply_text_size(exchange.head_size, exchange.body_size);
  if (need <= exchange.share->bytes()) return true;
  if (!exchange.share->grow_to(next_share(need, exchange.most), exchange.most, exchange.deadline)) {
    exchange.no_room = true;
    return false;
  }
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;
  if (exchange->body_size + length > kMaxFetchBody) {
    exchange->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  if (!exchange->body_started) start_body(*exchange);
  exchange->body_size += length;
  if (!keep_within_share(*exchange)) return 0;
  base64_stream_add(exchange->encoder, std::string_view(data, length));
  return length;
}

// A reply with its body already encoded, in the form asked for.
struct EncodedReply {
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;
  std::string text;
};

// One request and its reply, no redirect followed; `redirect` names where a
// redirect reply points.
struct OneReply {
  EncodedReply reply;
  std::string redirect;
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using Clock = std::chrono::steady_clock;

// Where a call stands in the budget, and when it must have ended.
struct CallBounds {
  FetchBudgetShare* share = nullptr;
  std::size_t request_bytes = 0;
  Clock::time_point deadline;
};

zplatform::Result<OneReply> exchange_once(const FetchRequest& request, ReplyForm form, const FetchLimits& limits,
                                          const CallBounds& bounds) {
  if (auto checked = check_request_texts(request); !checked) return zplatform::fail(checked.error());
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(bounds.deadline - Clock::now());
  if (left.count() <= 0) return zplatform::fail(kFetchDeadlineRefusal);

  zplatform::CurlHandle handle = zplatform::new_curl_handle();
  CURL* h = handle.get();
  Exchange exchange;
  exchange.form = form;
  exchange.handle = h;
  exchange.encoder.out = &exchange.text;
  exchange.share = bounds.share;
  exchange.request_bytes = bounds.request_bytes;
  exchange.most = share_most_before_reply(bounds.request_bytes);
  exchange.deadline = bounds.deadline;
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // What is left of the call's time, and a transfer that delivers nothing at
  // all for a while ends sooner.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds);
  // Redirects are followed by the caller, which decides what goes along.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy turns off every proxy, those named by the environment too.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);

  // The method goes out as the page wrote it. A HEAD reply has no body,
  // whatever it announces, so HEAD uses libcurl's own mode and sends none.
  const bool head = request.method == "HEAD";
  const bool with_body = request.body.has_value() && !head;
  if (head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->c_str());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  zplatform::CurlHeaders headers;
  for (const std::string& line : curl_header_lines(headers_to_send(request.headers), with_body)) {
    if (!zplatform::append_header(headers, line.c_str())) return zplatform::fail("kein Speicher für die Anfrage");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = curl_easy_perform(h);
  if (exchange.no_room) return zplatform::fail(kFetchBudgetRefusal);
  if (exchange.too_large) {
    return zplatform::fail("Die Antwort des Portals ist größer als 64 MiB und wurde nicht übernommen.");
  }
  // libcurl's clock may end the transfer a moment before ours says so.
  if (code == CURLE_OPERATION_TIMEDOUT && Clock::now() + std::chrono::milliseconds(100) >= bounds.deadline)
    return zplatform::fail(kFetchDeadlineRefusal);
  if (code != CURLE_OK) {
    std::string text = curl_easy_strerror(code);
    if (error_text[0] != '\0') text += std::string(": ") + error_text;
    return zplatform::fail(text);
  }

  OneReply one;
  EncodedReply& reply = one.reply;
  reply.status = static_cast<std::uint16_t>(response_code(h));
  if (is_redirect(reply.status)) {
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (location != nullptr) {
      one.redirect = location;
      return one;  // its body is of no use
    }
  }
  reply.headers = fold_reply_headers(exchange.header_lines);
  base64_stream_end(exchange.encoder);
  if (form == ReplyForm::kJsonText) {
    // The head is made again from the reply as it ended: without a body it
    // was not written yet, and header lines after the body (trailers) count
    // too. Only a head that differs is put in place of the early one.
    const std::string head_text = reply_json_head(reply.status, reply.headers);
    if (exchange.text.compare(0, exchange.head_size, head_text) != 0)
      exchange.text.replace(0, exchange.head_size, head_text);
    exchange.text += kReplyJsonTail;
  }
  reply.text = std::move(exchange.text);
  return one;
}

zplatform::Result<EncodedReply> exchange_with_portal(const FetchRequest& request, ReplyForm form,
                                                     const FetchLimits& limits, const CallBounds& bounds) {
  const FetchRequest* hop = &request;
  FetchRequest next_hop;
  for (int redirects = 0;; ++redirects) {
    auto one = exchange_once(*hop, form, limits, bounds);
    if (!one) return zplatform::fail(one.error());
    if (one->redirect.empty()) {
      if (bounds.share != nullptr) bounds.share->settle();
      return std::move(one->reply);
    }
    // The redirect's own body went with its exchange; so does its room.
    if (bounds.share != nullptr) bounds.share->shrink_to(bounds.request_bytes);
    if (redirects == kMaxFetchRedirects) return zplatform::fail(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
    auto next = redirected_request(*hop, one->reply.status, one->redirect);
    if (!next) return zplatform::fail(next.error());
    next_hop = std::move(*next);
    hop = &next_hop;
  }
}

// The whole call once its arguments are read: the portal prefix, the room
// for the request, the exchange.
zplatform::Result<std::string> portal_call(zplatform::Result<FetchRequest> request, const std::string& portal_origin,
                                           FetchBudgetShare* share, const FetchLimits& limits,
                                           Clock::time_point deadline) {
  if (!request) return zplatform::fail(request.error());
  if (!within_portal(request->url, portal_origin)) return zplatform::fail("nicht erlaubt");
  CallBounds bounds{share, 0, deadline};
  if (share != nullptr) {
    // The request, as held while the call runs (its body goes out from here
    // and again after a redirect that keeps it).
    bounds.request_bytes = request->url.size() + request->method.size() + request->body.value_or("").size();
    for (const auto& [name, value] : request->headers) bounds.request_bytes += name.size() + value.size();
    if (!share->grow_to(bounds.request_bytes, share_most_before_reply(bounds.request_bytes), deadline)) {
      return zplatform::fail(Clock::now() >= deadline ? kFetchBudgetRefusal : kFetchRequestTooLarge);
    }
    share->shrink_to(bounds.request_bytes);
  }
  // The body is encoded straight into the reply text while it arrives, so a
  // large body is held only once, as text.
  auto reply = exchange_with_portal(*request, ReplyForm::kJsonText, limits, bounds);
  if (!reply) return zplatform::fail(reply.error());
  return std::move(reply->text);
}

}  // namespace

zplatform::Result<FetchResponse> run_portal_request(const FetchRequest& request, const FetchLimits& limits) {
  const CallBounds bounds{nullptr, 0, Clock::now() + limits.deadline};
  auto reply = exchange_with_portal(request, ReplyForm::kBase64, limits, bounds);
  if (!reply) return zplatform::fail(reply.error());
  return FetchResponse{reply->status, std::move(reply->headers), std::move(reply->text)};
}

zplatform::Result<std::string> vl_fetch_blocking(const nlohmann::json& args, const std::string& portal_origin,
                                                 FetchBudgetShare* share, const FetchLimits& limits) {
  return portal_call(read_fetch_args(args), portal_origin, share, limits, Clock::now() + limits.deadline);
}

void vl_fetch(zshell::App* app, const std::string& args_json, const std::string& portal_origin,
              zshell::Responder respond, const FetchLimits& limits) {
  // Refused before it is copied, so that a page cannot fill the process with
  // requests waiting for room.
  if (!request_fits(args_json.size())) {
    respond(zplatform::fail(kFetchRequestTooLarge));
    return;
  }
  // Each call has a thread of its own, so a call that stalls holds up no
  // other; the bound keeps a page from starting threads without end.
  static zplatform::ThreadSlots slots(static_cast<int>(kMaxFetchesInFlight));
  auto call = [app, args_json = args_json, portal_origin, respond, limits]() mutable {
    auto share = std::make_shared<FetchBudgetShare>();
    try {
      const auto deadline = Clock::now() + limits.deadline;
      // While the arguments are read they are held twice: as text and as
      // read; then only as the request.
      const std::size_t text_bytes = args_json.size();
      if (!share->grow_to(2 * text_bytes, share_most_before_reply(2 * text_bytes), deadline)) {
        respond(zplatform::fail(kFetchBudgetRefusal));
      } else {
        auto request = [&] {
          const nlohmann::json args = nlohmann::json::parse(args_json, nullptr, false);
          std::string().swap(args_json);
          return read_fetch_args(args);
        }();
        // The reply text (up to 89 MB) is moved on to the main thread, not copied.
        respond(portal_call(std::move(request), portal_origin, share.get(), limits, deadline));
      }
    } catch (const std::exception& e) {
      respond(zplatform::fail(e.what()));
    } catch (...) {
      respond(zplatform::fail("interner Fehler"));
    }
    // The answer went to the main thread's queue first; the share goes back
    // there after it, once the reply has been handed to the page.
    if (app != nullptr) zshell::run_on_main_thread([share = std::move(share)] {});
  };
  const auto started = zplatform::start_in_slot(slots, std::move(call));
  if (started == zplatform::SlotStart::kAllTaken) {
    respond(zplatform::fail("Zu viele Anfragen an das Portal gleichzeitig (höchstens " +
                            std::to_string(kMaxFetchesInFlight) + "); bitte später erneut versuchen."));
  } else if (started == zplatform::SlotStart::kNoThread) {
    respond(zplatform::fail("Anfrage konnte nicht gestartet werden"));
  }
}

}  // namespace zembra_app
