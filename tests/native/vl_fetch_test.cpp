// The portal request forwarding: its pure decisions as tables, and the whole
// exchange against loopback servers.

#include "main/vl_fetch.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <poll.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "gzip_text.h"
#include "loopback_http.h"
#include "main/dispatcher.h"
#include "until.h"

namespace {

using zembra_app::FetchRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

// ---- helpers ---------------------------------------------------------------

std::string decode_base64(const std::string& text) {
  // g_base64_decode allocates the bytes and reports their length. They are copied into the string
  // by length, so NUL bytes survive, and then freed.
  gsize length = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &length);
  std::string out(reinterpret_cast<char*>(bytes), length);
  g_free(bytes);
  return out;
}

// Runs one call through the command's core and parses the reply.
struct Outcome {
  bool ok = false;
  std::string error;
  // The reply is parsed as ordered_json so that key order from the text is kept; `text` holds the
  // raw reply for exact comparisons.
  nlohmann::ordered_json reply;
  std::string text;
};

// Runs the blocking core. On success it parses the reply text, and a reply that is not JSON
// throws, which fails the test. On failure it keeps only the error text.
Outcome fetch(const nlohmann::json& args, const std::string& portal) {
  Outcome out;
  auto result = zembra_app::vl_fetch_blocking(args, portal);
  out.ok = result.ok();
  if (result) {
    out.text = *result;
    out.reply = nlohmann::ordered_json::parse(out.text);
  } else {
    out.error = result.error();
  }
  return out;
}

// ---- pure decisions --------------------------------------------------------

TEST(FetchArgs, ReadInOrderAndTheFirstFailureNamesItsArgument) {
  struct Case {
    const char* args;
    const char* error;  // empty: accepted
  };
  // Arguments are read in the order url, method, body, headers, and the first bad one is named. A
  // null body or headers counts as absent. With url 7 and every other field bad too, the error
  // still names "url".
  const Case cases[] = {
      {R"({"url":"u","method":"GET"})", ""},
      {R"({"url":"u","method":"GET","body":null,"headers":null})", ""},
      {R"({"method":"GET"})", "url"},
      {R"({"url":null,"method":"GET"})", "url"},
      {R"({"url":5,"method":"GET"})", "url"},
      {R"({"url":"u"})", "method"},
      {R"({"url":"u","method":["GET"]})", "method"},
      {R"({"url":"u","method":"GET","body":{}})", "body"},
      {R"({"url":"u","method":"GET","body":1,"headers":7})", "body"},  // body is read first
      {R"({"url":"u","method":"GET","headers":"x"})", "headers"},
      {R"({"url":"u","method":"GET","headers":{"a":"1","b":2}})", "headers"},
      {R"({"url":7,"method":null,"body":1,"headers":1})", "url"},
      // Cut at the NUL, the address would be another one.
      {R"({"url":"https://portal.example/api/x\u0000.evil","method":"GET"})", "url"},
  };
  // An accepted case must read ok; a refused one must fail with "ungültiges Argument: " followed
  // by the name of the first bad argument.
  for (const Case& c : cases) {
    const auto read = zembra_app::read_fetch_args(nlohmann::json::parse(c.args));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(read.ok()) << c.args << ": " << read.error();
    } else {
      ASSERT_FALSE(read.ok()) << c.args;
      EXPECT_EQ(read.error(), std::string("ungültiges Argument: ") + c.error) << c.args;
    }
  }
}

// An absent body reads as no value, while "" reads as an empty value. The exchange later sends no
// Content-Length for the first and "Content-Length: 0" for the second.
TEST(FetchArgs, KeepsAbsentBodyApartFromEmptyBody) {
  auto absent = zembra_app::read_fetch_args(nlohmann::json::parse(R"({"url":"u","method":"POST"})"));
  auto empty = zembra_app::read_fetch_args(nlohmann::json::parse(R"({"url":"u","method":"POST","body":""})"));
  ASSERT_TRUE(absent.ok());
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(absent->body.has_value());
  ASSERT_TRUE(empty->body.has_value());
  EXPECT_EQ(*empty->body, "");
}

// A URL is accepted only when it starts with the portal text exactly and a "/" follows. The bare
// portal, other letter case, an explicit ":443", plain http and "portal.example.de.evil.test" (a
// "." after the prefix) are all refused.
TEST(PortalPrefix, OnlyTheExactPrefixIsAccepted) {
  const std::string portal = "https://portal.example.de";
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://portal.example.de/api/x", true},
      {"https://portal.example.de/", true},
      {"https://portal.example.de/anything/else?q=1", true},
      {"https://portal.example.de", false},
      {"https://Portal.Example.de/api/x", false},
      {"HTTPS://portal.example.de/api/x", false},
      {"https://portal.example.de.evil.test/api/x", false},
      {"https://portal.example.de:443/api/x", false},
      {"http://portal.example.de/api/x", false},
      {"https://other.example/api/x", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(zembra_app::within_portal(c.url, portal), c.accepted) << c.url;
}

// The method must be non-empty ASCII with no spaces or control characters; lower case and "-" are
// allowed. Header values may hold a tab or be empty but not CR, LF, DEL or non-ASCII bytes. Header
// names must not be empty or contain a space, a colon or non-ASCII bytes.
TEST(RequestTexts, RefusesWhatCouldBreakTheRequestApart) {
  struct Case {
    const char* method;
    Headers headers;
    bool accepted;
  };
  const Case cases[] = {
      {"GET", {{"X-A", "1"}, {"Accept", "text/html, */*"}}, true},
      {"post", {}, true},
      {"M-SEARCH", {}, true},
      {"GET", {{"X-Tab", "a\tb"}, {"X-Empty", ""}}, true},
      {"", {}, false},
      {"GET /x HTTP/1.1\r\nX-Evil: 1\r\n", {}, false},
      {"GE T", {}, false},
      {"GET\n", {}, false},
      {"GÉT", {}, false},
      {"GET", {{"X-A", "1\r\nX-Injected: 2"}}, false},
      {"GET", {{"X-A", "line\n"}}, false},
      {"GET", {{"X-City", "Zürich"}}, false},
      {"GET", {{"X-Del", "a\x7f"}}, false},
      {"GET", {{"X Name", "1"}}, false},
      {"GET", {{"X-Name:", "1"}}, false},
      {"GET", {{"", "1"}}, false},
      {"GET", {{"Größe", "1"}}, false},
  };
  for (const Case& c : cases) {
    // The URL is fixed; only the method and the headers vary.
    FetchRequest request{"https://p/", c.method, std::nullopt, c.headers};
    EXPECT_EQ(zembra_app::check_request_texts(request).ok(), c.accepted) << c.method;
  }
}

// Host and Content-Length are dropped whatever their case. The other headers keep their order,
// including names that only contain those words, such as "X-Host".
TEST(RequestHeaders, DropsHostAndContentLengthInAnyCase) {
  const Headers in = {{"Host", "evil"},       {"CONTENT-LENGTH", "9"}, {"X-Host", "kept"},
                      {"hOsT", "evil"},       {"Content-Type", "a/b"}, {"X-Content-Length", "1"}};
  const Headers expected = {{"X-Host", "kept"}, {"Content-Type", "a/b"}, {"X-Content-Length", "1"}};
  EXPECT_EQ(zembra_app::headers_to_send(in), expected);
}

// A "Name;" line sends an empty header where "Name:" would remove it, so empty and blank values
// become "X-Empty;". "Expect:" is always added unless the page gave its own Expect. A Range
// without the page's own Accept-Encoding adds "Accept-Encoding:", so no gzip is asked for.
TEST(RequestHeaders, CurlLinesKeepEmptyValuesAndTheGzipRule) {
  struct Case {
    Headers headers;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{}, {"Expect:"}},
      {{{"X-A", "1"}, {"X-Empty", ""}, {"X-Blank", "  "}}, {"X-A: 1", "X-Empty;", "X-Blank;", "Expect:"}},
      {{{"Range", "bytes=0-9"}}, {"Range: bytes=0-9", "Accept-Encoding:", "Expect:"}},
      {{{"range", "bytes=0-9"}, {"ACCEPT-ENCODING", "br"}}, {"range: bytes=0-9", "ACCEPT-ENCODING: br", "Expect:"}},
      {{{"Expect", "100-continue"}}, {"Expect: 100-continue"}},
  };
  for (const Case& c : cases) EXPECT_EQ(zembra_app::curl_header_lines(c.headers), c.lines);
  // A body without a content type from the page goes out without one.
  EXPECT_EQ(zembra_app::curl_header_lines({}, true), (std::vector<std::string>{"Expect:", "Content-Type:"}));
  EXPECT_EQ(zembra_app::curl_header_lines({{"content-type", "text/plain"}}, true),
            (std::vector<std::string>{"content-type: text/plain", "Expect:"}));
}

// 307 and 308 keep the method and body. 301 and 302 turn POST into GET without a body, but 302
// keeps PUT. 303 turns everything but HEAD into GET. Authorization is always dropped, and
// Content-Type goes with a dropped body. The host is compared without case, and ":443" equals no
// port on https.
TEST(Redirects, WhereTheNextRequestGoesAndWhatItCarries) {
  const Headers page = {{"Authorization", "Bearer geheim"}, {"X-Api-Key", "k"}, {"Content-Type", "text/plain"}};
  const Headers kept = {{"X-Api-Key", "k"}, {"Content-Type", "text/plain"}};
  struct Case {
    std::string from;
    std::string method;
    long status;
    std::string to;
    std::string error;  // empty: followed
    std::string next_method;
    bool body;
    Headers headers;
  } cases[] = {
      {"https://p.example/api/a", "POST", 307, "https://p.example/api/b", "", "POST", true, kept},
      {"https://p.example/api/a", "PUT", 308, "https://p.example:443/api/b", "", "PUT", true, kept},
      {"https://p.example/api/a", "POST", 302, "https://p.example/api/b", "", "GET", false, {{"X-Api-Key", "k"}}},
      {"https://p.example/api/a", "POST", 301, "https://p.example/api/b", "", "GET", false, {{"X-Api-Key", "k"}}},
      {"https://p.example/api/a", "PUT", 302, "https://p.example/api/b", "", "PUT", true, kept},
      {"https://p.example/api/a", "DELETE", 303, "https://p.example/api/b", "", "GET", false, {{"X-Api-Key", "k"}}},
      {"https://p.example/api/a", "HEAD", 303, "https://p.example/api/b", "", "HEAD", true, kept},
      // Another origin: another host, port or scheme gets none of the page's headers.
      {"https://p.example/api/a", "POST", 307, "https://other.example/b", "", "POST", true, {}},
      {"https://p.example/api/a", "POST", 307, "https://p.example:8443/b", "", "POST", true, {}},
      {"http://p.example/api/a", "GET", 302, "https://p.example/api/a", "", "GET", true, {}},
      {"https://P.Example/api/a", "GET", 302, "https://p.example/b", "", "GET", true, kept},
      // Never down to http, never to another protocol.
      {"https://p.example/api/a", "GET", 302, "http://p.example/api/a", "Weiterleitung von https auf http abgelehnt", "", false, {}},
      {"https://p.example/api/a", "GET", 302, "ftp://p.example/x", "Weiterleitung auf ein anderes Protokoll abgelehnt", "", false, {}},
      {"https://p.example/api/a", "GET", 302, "file:///etc/passwd", "Weiterleitung auf ein anderes Protokoll abgelehnt", "", false, {}},
  };
  for (const Case& c : cases) {
    // Every current request carries the body "x", so the cases can show when the body is dropped.
    FetchRequest current{c.from, c.method, std::string("x"), page};
    auto next = zembra_app::redirected_request(current, c.status, c.to);
    if (!c.error.empty()) {
      ASSERT_FALSE(next.ok()) << c.to;
      // The error must start with the case's text; further detail may follow.
      EXPECT_EQ(next.error().rfind(c.error, 0), 0u) << next.error();
      continue;
    }
    ASSERT_TRUE(next.ok()) << c.to << ": " << next.error();
    // The next request keeps the Location text as given, so ":443" stays in the URL while counting
    // as the same origin.
    EXPECT_EQ(next->url, c.to);
    EXPECT_EQ(next->method, c.next_method) << c.to;
    EXPECT_EQ(next->body.has_value(), c.body) << c.method << " " << c.status;
    EXPECT_EQ(next->headers, c.headers) << c.from << " -> " << c.to;
  }
}

// The status line and the final empty line are skipped. Names are lower-cased and values trimmed,
// while inner tabs and empty values are kept. The first value of a name decides: "X-City" first
// had a non-ASCII value, so the name is left out and the later plain "x-city" does not take its
// place.
TEST(ReplyHeaders, FoldToLowerCaseWithTheFirstPlainValue) {
  const std::vector<std::string> lines = {
      "HTTP/1.1 200 OK\r\n",
      "Content-Type:  text/plain \r\n",
      "Set-Cookie: a=1\r\n",
      "SET-COOKIE: b=2\r\n",
      "X-City: Z\xc3\xbcrich\r\n",
      "x-city: plain\r\n",
      "X-Tab: a\tb\r\n",
      "X-Empty:\r\n",
      "\r\n",
  };
  const std::map<std::string, std::string> expected = {
      {"content-type", "text/plain"}, {"set-cookie", "a=1"}, {"x-tab", "a\tb"}, {"x-empty", ""}};
  EXPECT_EQ(zembra_app::fold_reply_headers(lines), expected);
}

// Standard alphabet with "+" and "/", padded with "=". For example, "f" (0x66) gives the six-bit
// groups 011001 and 10 plus padding bits, which encode as "Zg==".
TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
  };
  for (const Case& c : cases) EXPECT_EQ(zembra_app::base64_encode(c.bytes), c.text);
}

// GLib's encoder is the reference the program's encoder is compared with.
std::string glib_base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// All 256 byte values in order, 0x00 to 0xff.
std::string every_byte_value() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

// Groups of three bytes whose two 12-bit halves are both `v`, for every v:
// each pair of characters the encoder can write, in both places of a group.
std::string every_half_group() {
  // Three bytes hold 24 bits; the first 12 are (v>>4)<<4 | (v&15) = v, and the last 12 are
  // (v>>8)<<8 | (v&0xff) = v. For v = 0x123 the bytes are 0x12, 0x31, 0x23, giving 0x123123.
  // Twelve bits are two output characters, so all 4096 groups (12288 bytes) write every character
  // pair in both halves of a group.
  std::string bytes;
  for (unsigned v = 0; v < 4096; ++v) {
    bytes += static_cast<char>(v >> 4);
    bytes += static_cast<char>(((v & 15) << 4) | (v >> 8));
    bytes += static_cast<char>(v & 0xff);
  }
  return bytes;
}

// The lengths cover every remainder modulo 3: 256 bytes leave one byte over, 255 none, and 254
// two.
TEST(Base64, AgreesWithGLibOnEveryByteAndEveryGroupHalf) {
  const std::string all = every_byte_value();
  const std::string cases[] = {
      "",
      std::string(1, '\0'),
      "\xff",
      std::string("\x00\xff", 2),
      "\xff\x00\x80",
      all,                // 256 bytes: one left over
      all.substr(0, 255), // whole groups only
      all.substr(1),      // 255 bytes from 0x01
      all.substr(0, 254), // two left over
      every_half_group(),
  };
  for (const std::string& bytes : cases)
    EXPECT_EQ(zembra_app::base64_encode(bytes), glib_base64(bytes)) << "length " << bytes.size();
}

// For each length from 0 to 8, bytes are taken from offset 250 minus 20 times the length, so the
// cases use different values. Every pair of cuts a ≤ b splits them into three pieces, some
// possibly empty. The text must equal GLib's and be appended after "vorher:", so the stream adds
// to its string and never overwrites it.
TEST(Base64Stream, PiecesCutAnywhereGiveTheTextOfTheWhole) {
  const std::string all = every_byte_value();
  for (std::size_t length = 0; length <= 8; ++length) {
    const std::string bytes = all.substr(250 - length * 20, length);
    for (std::size_t a = 0; a <= length; ++a) {
      for (std::size_t b = a; b <= length; ++b) {
        std::string out = "vorher:";
        zembra_app::Base64Stream stream{&out};
        zembra_app::base64_stream_add(stream, std::string_view(bytes).substr(0, a));
        zembra_app::base64_stream_add(stream, std::string_view(bytes).substr(a, b - a));
        zembra_app::base64_stream_add(stream, std::string_view(bytes).substr(b));
        zembra_app::base64_stream_end(stream);
        EXPECT_EQ(out, "vorher:" + glib_base64(bytes)) << "length " << length << ", cut at " << a << " and " << b;
      }
    }
  }
  // Byte by byte through every value.
  std::string out;
  // The stream is fed all 256 values one byte at a time, so every byte ends up in a partly filled
  // group at some point.
  zembra_app::Base64Stream stream{&out};
  for (char c : all) zembra_app::base64_stream_add(stream, std::string_view(&c, 1));
  zembra_app::base64_stream_end(stream);
  EXPECT_EQ(out, glib_base64(all));
}

// The keys come out as status, headers, body, and the headers sorted by name, so "b","a" is
// written as "a" then "b".
TEST(FetchResponseJson, KeysComeInTheirOrder) {
  zembra_app::FetchResponse response;
  response.status = 201;
  response.headers = {{"b", "2"}, {"a", "1"}};
  response.body = "QQ==";
  EXPECT_EQ(zembra_app::fetch_response_json(response),
            R"({"status":201,"headers":{"a":"1","b":"2"},"body":"QQ=="})");
}

// Whether a call may hold more, in a budget of 100: it waits as long as the
// calls ahead of it can still end and give room back, and is refused only
// when it could never fit.
TEST(FetchBudgetStep, WaitsWhileTheRoomItNeedsWillComeFree) {
  using zembra_app::BudgetHolding;
  using zembra_app::BudgetStep;
  // By the case names, each pair is what a call holds and the most it may come to. The results
  // agree with granting only when, after the grant, the holders can still reach their most one
  // after another, each then giving its share back. "More than the whole budget" (101 of 100) is
  // refused rather than waited for.
  struct Case {
    const char* name;
    std::vector<BudgetHolding> others;
    BudgetHolding asked;
    BudgetStep step;
  };
  // For example, others {40,50} with asked {40,90}: 80 held, 20 free. The other needs 10, ends and
  // frees 50, leaving 60 for the asker's remaining 50, so kGrant. With others {40,60} the other
  // needs 20 and the asker 45, but only 15 are free, so kWait.
  const Case cases[] = {
      {"alone, a first step", {}, {10, 90}, BudgetStep::kGrant},
      {"alone, all of the budget", {}, {100, 100}, BudgetStep::kGrant},
      {"more than the whole budget", {}, {101, 101}, BudgetStep::kRefuse},
      {"more than the whole budget, beside others", {{50, 60}}, {101, 101}, BudgetStep::kRefuse},
      {"no room left now", {{50, 60}}, {51, 60}, BudgetStep::kWait},
      // A reply that announced much and holds little is no obstacle.
      {"beside a trickling reply", {{1, 67}}, {60, 63}, BudgetStep::kGrant},
      // Two replies of unknown length: while either may still grow to the
      // largest size, one waits for the other instead of being refused.
      {"two of unknown length, one can still end", {{5, 90}}, {10, 90}, BudgetStep::kGrant},
      {"two of unknown length, neither could end", {{45, 90}}, {45, 90}, BudgetStep::kWait},
      {"the other has ended and holds its reply", {{45, 45}}, {50, 90}, BudgetStep::kGrant},
      // The old rule refused a holder when the only other holder waited.
      {"the only other holder waits for room too, and can end first", {{40, 60}}, {45, 90}, BudgetStep::kWait},
      {"the other can end first, then the asker", {{40, 50}}, {40, 90}, BudgetStep::kGrant},
      {"a small call beside a large one that can end", {{60, 90}}, {1, 2}, BudgetStep::kGrant},
      {"a small call of unknown length that would block the large one", {{60, 90}}, {11, 90}, BudgetStep::kWait},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zembra_app::budget_step(c.others, c.asked, 100), c.step) << c.name;
}

TEST(FetchBudgetStep, AShareGrowsOneBoundedStepAheadUpToItsMost) {
  using zembra_app::kFetchShareFirstStep;
  using zembra_app::kFetchShareStep;
  constexpr std::size_t MiB = 1024 * 1024;
  struct Case {
    // need and most are what a call holds and the most it may come to; share is the share it is
    // given.
    std::size_t need, most, share;
  };
  // A share is need plus kFetchShareFirstStep while small, double the need at 1 MiB, and need plus
  // kFetchShareStep at 40 MiB. It is capped at `most`, as with 88 MiB capped to 90 MiB, but never
  // falls below need, as with 300 of a most of 200.
  const Case cases[] = {
      {100, 90 * MiB, 100 + kFetchShareFirstStep},  // a small reply: a small first step
      {1 * MiB, 90 * MiB, 2 * MiB},                 // its own size while small
      {40 * MiB, 90 * MiB, 40 * MiB + kFetchShareStep},
      {88 * MiB, 90 * MiB, 90 * MiB},  // never beyond the most
      {100, 200, 200},
      {300, 200, 300},  // but always what is needed
  };
  for (const Case& c : cases) EXPECT_EQ(zembra_app::next_share(c.need, c.most), c.share) << c.need << " of " << c.most;
}

// ---- the exchange ----------------------------------------------------------

class PortalExchange : public ::testing::Test {
 protected:
  // Unknown paths echo the method and the target, so a test can see what arrived. "/api/hop/N"
  // redirects to N−1 until 0; substr(9) skips the nine characters of "/api/hop/".
  static ltest::Reply route(const ltest::Request& r) {
    if (r.target == "/api/missing") return ltest::http_reply(404, "nicht da");
    if (r.target == "/api/cookies")
      return ltest::http_reply(200, "ok", "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-City: Z\xc3\xbcrich\r\nX-Plain: ja\r\n");
    if (r.target == "/api/gzip") {
      return ltest::http_reply(200, ttest::gzip("gepackter Inhalt, gepackter Inhalt"), "Content-Encoding: gzip\r\n");
    }
    if (r.target.rfind("/api/hop/", 0) == 0) {
      const int left = std::stoi(r.target.substr(9));
      if (left == 0) return ltest::http_reply(200, "angekommen");
      return ltest::http_reply(302, "", "Location: /api/hop/" + std::to_string(left - 1) + "\r\n");
    }
    if (r.target == "/api/binary") return ltest::http_reply(200, std::string("\x00\xff\x80\n", 4));
    if (r.target == "/api/empty") return ltest::http_reply(200, "");
    if (r.target == "/api/trailer") {
      ltest::Reply reply;
      // A hand-written chunked reply: one chunk "Hallo", then the trailer header X-Check after the
      // last chunk.
      reply.head_and_body =
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Check\r\nConnection: close\r\n\r\n"
          "5\r\nHallo\r\n0\r\nX-Check: fertig\r\n\r\n";
      return reply;
    }
    return ltest::http_reply(200, "echo " + r.method + " " + r.target);
  }

  // Members are initialised in declaration order, so `server` exists before `portal` reads its
  // origin.
  ltest::Server server{route};
  std::string portal = server.origin();

  // Builds the arguments for a path under the portal; the method defaults to GET.
  nlohmann::json call(const std::string& path, const std::string& method = "GET") {
    return {{"url", portal + path}, {"method", method}};
  }
};

// Refused: the bare origin with no slash, an upper-case scheme, another loopback server, and
// "localhost" for this same server. Each gets "nicht erlaubt". The connection counts show none of
// them reached either server.
TEST_F(PortalExchange, OutsideThePortalNothingIsSent) {
  const std::string host_only = portal;
  const std::string other_case = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/api/x";
  ltest::Server other([](const ltest::Request&) { return ltest::http_reply(200, "fremd"); });
  for (const std::string& url : {host_only, other_case, other.origin() + "/api/x",
                                 server.origin("localhost") + "/api/x"}) {
    const Outcome out = fetch({{"url", url}, {"method", "GET"}}, portal);
    EXPECT_FALSE(out.ok) << url;
    EXPECT_EQ(out.error, "nicht erlaubt") << url;
  }
  // A call that is allowed afterwards is the only one either server saw.
  ASSERT_TRUE(fetch(call("/api/after"), portal).ok);
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(other.connections(), 0u);
}

// A 404 is still an ok reply; the status is reported, not turned into an error.
TEST_F(PortalExchange, AnyPathUnderThePortalAndAnyStatusIsAReply) {
  const Outcome ok = fetch(call("/somewhere/else?x=1", "PATCH"), portal);
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.reply["status"], 200);
  EXPECT_EQ(decode_base64(ok.reply["body"]), "echo PATCH /somewhere/else?x=1");

  const Outcome missing = fetch(call("/api/missing"), portal);
  ASSERT_TRUE(missing.ok) << missing.error;
  EXPECT_EQ(missing.reply["status"], 404);
  EXPECT_EQ(decode_base64(missing.reply["body"]), "nicht da");
  // The page parses the reply text; its keys come in this order.
  EXPECT_EQ(missing.text.rfind(R"({"status":404,"headers":{)", 0), 0u) << missing.text;
  // The body is the base64 of "nicht da", and it closes the text after the headers object.
  EXPECT_NE(missing.text.find(R"(},"body":"bmljaHQgZGE="})"), std::string::npos) << missing.text;
}

// Methods go out as given, so "post" stays lower case.
TEST_F(PortalExchange, MethodGoesOutUnchanged) {
  for (const std::string method : {"post", "DELETE", "PUT", "HEAD", "GET"}) {
    ASSERT_TRUE(fetch(call("/api/m", method), portal).ok) << method;
  }
  std::vector<std::string> seen;
  for (const auto& r : server.requests()) seen.push_back(r.method);
  EXPECT_EQ(seen, (std::vector<std::string>{"post", "DELETE", "PUT", "HEAD", "GET"}));
}

// The client sets Host from the URL and Content-Length from the real body (3 bytes), each exactly
// once; the page's own values are dropped.
TEST_F(PortalExchange, HostAndContentLengthFromThePageAreDropped) {
  nlohmann::json args = call("/api/h", "POST");
  args["body"] = "abc";
  args["headers"] = {{"Host", "evil.example"}, {"CONTENT-LENGTH", "999"}, {"X-Host", "bleibt"}};
  ASSERT_TRUE(fetch(args, portal).ok);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const ltest::Request& r = requests[0];
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(r.header_count("Host"), 1u);
  EXPECT_EQ(r.header("Content-Length"), "3");
  EXPECT_EQ(r.header_count("Content-Length"), 1u);
  EXPECT_EQ(r.header("X-Host"), "bleibt");
  EXPECT_EQ(r.body, "abc");
}

// An absent body sends neither Content-Length nor Transfer-Encoding. An empty body sends
// "Content-Length: 0". "Grüße" is 7 bytes in UTF-8, because ü and ß take two bytes each.
TEST_F(PortalExchange, AbsentBodySendsNoneAndEmptyBodySendsLengthZero) {
  ASSERT_TRUE(fetch(call("/api/none", "POST"), portal).ok);
  nlohmann::json empty = call("/api/empty", "POST");
  empty["body"] = "";
  ASSERT_TRUE(fetch(empty, portal).ok);
  nlohmann::json text = call("/api/text", "PUT");
  text["body"] = "Grüße";
  ASSERT_TRUE(fetch(text, portal).ok);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Content-Length"), std::nullopt);
  EXPECT_EQ(requests[0].header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(requests[1].header("Content-Length"), "0");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[2].body, "Grüße");
  EXPECT_EQ(requests[2].header("Content-Length"), "7");
}

// The first Set-Cookie wins, X-City is left out for its non-ASCII value, and content-length is the
// server's "2" for "ok". Every name is lower case.
TEST_F(PortalExchange, ReplyHeadersKeepTheFirstAndLeaveOutNonAscii) {
  const Outcome out = fetch(call("/api/cookies"), portal);
  ASSERT_TRUE(out.ok) << out.error;
  const auto& headers = out.reply["headers"];
  EXPECT_EQ(headers["set-cookie"], "a=1");
  EXPECT_FALSE(headers.contains("x-city"));
  EXPECT_EQ(headers["x-plain"], "ja");
  EXPECT_EQ(headers["content-length"], "2");
  for (const auto& [name, value] : headers.items()) EXPECT_EQ(name, g_ascii_strdown(name.c_str(), -1)) << name;
}

// Each call carries CR/LF or non-ASCII in a header value, the method or a header name, and each
// fails with a non-empty error.
TEST_F(PortalExchange, BadRequestTextsAreRefusedBeforeAnythingIsSent) {
  const std::vector<nlohmann::json> bad = {
      {{"url", portal + "/api/x"}, {"method", "GET"}, {"headers", {{"X-A", "1\r\nX-Injected: 2"}}}},
      {{"url", portal + "/api/x"}, {"method", "GET"}, {"headers", {{"X-City", "Zürich"}}}},
      {{"url", portal + "/api/x"}, {"method", "GET / HTTP/1.1\r\nX-Injected: 2\r\n"}},
      {{"url", portal + "/api/x"}, {"method", "GET"}, {"headers", {{"X-A\r\nX-Injected", "2"}}}},
  };
  for (const auto& args : bad) {
    const Outcome out = fetch(args, portal);
    EXPECT_FALSE(out.ok) << args.dump();
    EXPECT_FALSE(out.error.empty());
  }
  // Connections are accepted in order: had any refused call connected, it
  // would be counted before this one.
  ASSERT_TRUE(fetch(call("/api/after"), portal).ok);
  EXPECT_EQ(server.connections(), 1u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("X-Injected"), std::nullopt);
}

// gzip is asked for by default and the body arrives unpacked. The three requests are read back in
// the order they were sent.
TEST_F(PortalExchange, GzipIsAskedForAndDecoded) {
  const Outcome out = fetch(call("/api/gzip"), portal);
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(decode_base64(out.reply["body"]), "gepackter Inhalt, gepackter Inhalt");
  EXPECT_EQ(server.requests().at(0).header("Accept-Encoding"), "gzip");

  // A range request does not ask for gzip; an own accept-encoding goes out as written.
  nlohmann::json ranged = call("/api/gzip");
  ranged["headers"] = {{"Range", "bytes=0-"}};
  ASSERT_TRUE(fetch(ranged, portal).ok);
  nlohmann::json own = call("/api/gzip");
  own["headers"] = {{"accept-encoding", "identity"}};
  ASSERT_TRUE(fetch(own, portal).ok);
  EXPECT_EQ(server.requests().at(1).header("Accept-Encoding"), std::nullopt);
  EXPECT_EQ(server.requests().at(2).header("Accept-Encoding"), "identity");
}

// hop/5 needs five redirects, so six requests in all, and succeeds. hop/6 needs a sixth redirect
// and fails with "redirect" in its error.
TEST_F(PortalExchange, AtMostFiveRedirectsAreFollowed) {
  const Outcome five = fetch(call("/api/hop/5"), portal);
  ASSERT_TRUE(five.ok) << five.error;
  EXPECT_EQ(decode_base64(five.reply["body"]), "angekommen");
  EXPECT_EQ(server.requests().size(), 6u);

  const Outcome six = fetch(call("/api/hop/6"), portal);
  EXPECT_FALSE(six.ok);
  EXPECT_NE(six.error.find("redirect"), std::string::npos) << six.error;
}

// After a redirect the page's "Authorization" is not sent again, not even to
// the same host; its other headers go on within the origin only.
TEST_F(PortalExchange, RedirectsCarryNoCredentialsAndNoPageHeadersToAnotherOrigin) {
  // Reached through "localhost", this loopback server counts as another origin than the portal's
  // 127.0.0.1.
  ltest::Server elsewhere([](const ltest::Request&) { return ltest::http_reply(200, "anderswo"); });
  const std::string target = elsewhere.origin("localhost") + "/landing";
  ltest::Server portal_server([&](const ltest::Request& r) {
    if (r.target == "/api/same") return ltest::http_reply(302, "", "Location: /api/landing\r\n");
    if (r.target == "/api/away") return ltest::http_reply(302, "", "Location: " + target + "\r\n");
    return ltest::http_reply(200, "hier");
  });
  const std::string origin = portal_server.origin();
  // "/api/same" redirects within the portal and "/api/away" to the other server, so the portal
  // sees three requests: same, landing, away.
  for (const std::string path : {"/api/same", "/api/away"}) {
    const nlohmann::json args = {{"url", origin + path},
                                 {"method", "GET"},
                                 {"headers", {{"Authorization", "Bearer geheim"}, {"X-Api-Key", "k-1"}}}};
    const Outcome out = fetch(args, origin);
    ASSERT_TRUE(out.ok) << path << ": " << out.error;
  }
  const auto at_portal = portal_server.requests();
  ASSERT_EQ(at_portal.size(), 3u);
  EXPECT_EQ(at_portal[0].header("Authorization"), "Bearer geheim");
  EXPECT_EQ(at_portal[1].target, "/api/landing");
  // After a same-origin redirect, Authorization is gone but X-Api-Key goes on.
  EXPECT_EQ(at_portal[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(at_portal[1].header("X-Api-Key"), "k-1");
  const auto there = elsewhere.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].target, "/landing");
  // The other origin gets neither header.
  EXPECT_EQ(there[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(there[0].header("X-Api-Key"), std::nullopt);
}

// A "HEAD" reply announces a length but carries no body.
TEST_F(PortalExchange, HeadWithABodyResolvesWithTheReply) {
  ltest::Server head_server([](const ltest::Request&) {
    ltest::Reply reply;
    reply.head_and_body = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Size: zehn\r\nConnection: close\r\n\r\n";
    return reply;
  });
  nlohmann::json args = {{"url", head_server.origin() + "/api/x"}, {"method", "HEAD"}, {"body", ""}};
  const Outcome out = fetch(args, head_server.origin());
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.reply["status"], 200);
  EXPECT_EQ(out.reply["headers"]["x-size"], "zehn");
  EXPECT_EQ(out.reply["body"], "");
  ASSERT_EQ(head_server.requests().size(), 1u);
  EXPECT_EQ(head_server.requests()[0].method, "HEAD");
}

// A body without a page content type goes out with none at all; a given content type goes out as
// written.
TEST_F(PortalExchange, ABodyGoesOutWithOnlyTheHeadersThePageGave) {
  nlohmann::json plain = call("/api/plain", "POST");
  plain["body"] = "a=1";
  ASSERT_TRUE(fetch(plain, portal).ok);
  nlohmann::json typed = call("/api/typed", "POST");
  typed["body"] = "{}";
  typed["headers"] = {{"Content-Type", "application/json"}};
  ASSERT_TRUE(fetch(typed, portal).ok);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(requests[0].body, "a=1");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
}

// Points every proxy variable at a proxy server and clears no_proxy. The variables are restored
// right after the call, before any assertion, so a failure does not leave them set for later
// tests. The request must go direct, and the proxy must see no connection.
TEST_F(PortalExchange, AProxyFromTheEnvironmentIsNotUsed) {
  ltest::Server proxy([](const ltest::Request&) { return ltest::http_reply(200, "vom Proxy"); });
  struct Env {
    const char* name;
    std::string old;
    bool had;
  };
  std::vector<Env> saved;
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    const char* old = std::getenv(name);
    saved.push_back({name, old ? old : "", old != nullptr});
  }
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY"}) setenv(name, proxy.origin().c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  const Outcome out = fetch(call("/api/direct"), portal);
  for (const Env& e : saved) {
    if (e.had) setenv(e.name, e.old.c_str(), 1);
    else unsetenv(e.name);
  }
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(decode_base64(out.reply["body"]), "echo GET /api/direct");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(proxy.connections(), 0u);
}

TEST_F(PortalExchange, AnyByteOfTheBodyArrives) {
  const Outcome out = fetch(call("/api/binary"), portal);
  ASSERT_TRUE(out.ok) << out.error;
  // The bytes 00 ff 80 0a give "AP+A" for the first three and "Cg==" for the last.
  EXPECT_EQ(out.reply["body"], "AP+ACg==");
}

// The reply text is begun when the body starts; a reply without a body, and
// header lines that come after it, must give the same text all the same.
TEST_F(PortalExchange, TheReplyTextHoldsTheHeadersAsTheReplyEnded) {
  struct Case {
    const char* path;
    const char* text;
  };
  const Case cases[] = {
      {"/api/empty", R"({"status":200,"headers":{"connection":"close","content-length":"0"},"body":""})"},
      {"/api/binary", R"({"status":200,"headers":{"connection":"close","content-length":"4"},"body":"AP+ACg=="})"},
      {"/api/trailer",
       R"({"status":200,"headers":{"connection":"close","trailer":"X-Check","transfer-encoding":"chunked",)"
       R"("x-check":"fertig"},"body":"SGFsbG8="})"},
  };
  for (const Case& c : cases) {
    const Outcome out = fetch(call(c.path), portal);
    ASSERT_TRUE(out.ok) << c.path << ": " << out.error;
    EXPECT_EQ(out.text, c.text) << c.path;
  }
}

// A body of exactly kMaxFetchBody bytes passes, so the limit includes its own size. Three
// positions, the first, one in the middle and the last, are checked against filler_byte.
TEST(PortalBodyCap, ABodyOfExactly64MiBArrivesWhole) {
  ltest::Server server([](const ltest::Request&) {
    ltest::Reply reply = ltest::http_reply(200, "");
    reply.head_and_body = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(zembra_app::kMaxFetchBody) +
                          "\r\nConnection: close\r\n\r\n";
    reply.filler = zembra_app::kMaxFetchBody;
    return reply;
  });
  auto reply = zembra_app::vl_fetch_blocking({{"url", server.origin() + "/api/big"}, {"method", "GET"}},
                                             server.origin());
  ASSERT_TRUE(reply.ok()) << reply.error();
  const auto parsed = nlohmann::json::parse(*reply);
  const std::string body = decode_base64(parsed["body"]);
  ASSERT_EQ(body.size(), zembra_app::kMaxFetchBody);
  for (std::size_t at : {std::size_t{0}, std::size_t{12345}, zembra_app::kMaxFetchBody - 1})
    EXPECT_EQ(static_cast<unsigned char>(body[at]), ltest::filler_byte(at)) << at;
}

// One byte over the limit is refused, not cut to size, both with a Content-Length and with a body
// ended by closing the connection.
TEST(PortalBodyCap, ALargerBodyIsRefusedNotCut) {
  struct Case {
    const char* name;
    bool announced;  // with Content-Length, or ended by closing the connection
  };
  for (const Case c : {Case{"announced", true}, Case{"unannounced", false}}) {
    ltest::Server server([&](const ltest::Request&) {
      ltest::Reply reply;
      reply.head_and_body = "HTTP/1.1 200 OK\r\n";
      if (c.announced) reply.head_and_body += "Content-Length: " + std::to_string(zembra_app::kMaxFetchBody + 1) + "\r\n";
      reply.head_and_body += "Connection: close\r\n\r\n";
      reply.filler = zembra_app::kMaxFetchBody + 1;
      return reply;
    });
    auto reply = zembra_app::vl_fetch_blocking({{"url", server.origin() + "/api/big"}, {"method", "GET"}},
                                               server.origin());
    ASSERT_FALSE(reply.ok()) << c.name;
    EXPECT_NE(reply.error().find("größer als 64 MiB"), std::string::npos) << reply.error();
  }
}

// ---- https -----------------------------------------------------------------

// A TLS server with a self-made certificate (openssl s_server), which the
// client's normal certificate checks must refuse.
TEST(PortalTls, AnUntrustedCertificateIsRefused) {
  char dir_template[] = "/tmp/zembra-tls-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/key.pem -out " + dir +
                                "/cert.pem -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);

  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  gchar* argv[] = {const_cast<gchar*>("openssl"), const_cast<gchar*>("s_server"),  const_cast<gchar*>("-accept"),
                   const_cast<gchar*>("127.0.0.1:0"), const_cast<gchar*>("-cert"), const_cast<gchar*>(cert.c_str()),
                   const_cast<gchar*>("-key"),        const_cast<gchar*>(key.c_str()), const_cast<gchar*>("-www"),
                   nullptr};
  GPid pid = 0;
  gint out_fd = -1;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &pid, nullptr,
                                       &out_fd, nullptr, &error))
      << (error ? error->message : "");
  // s_server prints "ACCEPT 127.0.0.1:<port>" once it listens.
  std::string printed;
  int port = 0;
  // read_line is bounded to 10 s per line and ends on end of stream, so a server that never prints
  // its port cannot hang the test.
  while (port == 0) {
    const std::optional<std::string> line = ttest::read_line(out_fd);
    if (!line) break;
    printed += *line + "\n";
    const auto at = line->find("ACCEPT 127.0.0.1:");
    if (at != std::string::npos) port = std::atoi(line->c_str() + at + 17);
  }
  ASSERT_GT(port, 0) << printed;

  const std::string origin = "https://127.0.0.1:" + std::to_string(port);
  auto reply = zembra_app::vl_fetch_blocking({{"url", origin + "/api/x"}, {"method", "GET"}}, origin);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  g_spawn_close_pid(pid);
  close(out_fd);
  std::system(("rm -rf " + dir).c_str());
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().find("certificate"), std::string::npos) << reply.error();
}

// ---- the command and the dispatcher -----------------------------------------

// Collects the answers a responder gets, from any thread.
struct Answers {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<bool, std::string>> got;

  // The responder captures `this`, so the Answers must outlive every call that may still answer.
  zshell::Responder responder() {
    return [this](zplatform::Result<std::string> reply) {
      {
        std::lock_guard<std::mutex> hold(lock);
        got.emplace_back(reply.ok(), reply ? *reply : reply.error());
      }
      changed.notify_all();
    };
  }
  // Waits until at least `count` answers have come, within the bound; false if they did not.
  bool wait_for(std::size_t count, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return got.size() >= count; });
  }
};

TEST(Dispatcher, VlFetchReturnsAtOnceAndCallsRunSideBySide) {
  // "/api/first" is answered only once "/api/second" has arrived: if calls
  // were taken one after the other, the first would never be answered.
  ltest::Server* self = nullptr;
  ltest::Server server([&self](const ltest::Request& r) {
    if (r.target == "/api/first") {
      // The handler for "/api/first" waits until "/api/second" has been recorded; if it never is,
      // the handler answers "allein" and the body check fails.
      const bool second_seen = self->wait_for([](const std::vector<ltest::Request>& all) {
        return std::any_of(all.begin(), all.end(), [](const ltest::Request& x) { return x.target == "/api/second"; });
      });
      return ltest::http_reply(200, second_seen ? "eins" : "allein");
    }
    return ltest::http_reply(200, "zwei");
  });
  self = &server;
  const auto state = std::make_shared<zembra_app::bridge::State>();
  Answers answers;
  for (const char* path : {"/api/first", "/api/second"}) {
    const nlohmann::json args = {{"url", server.origin() + path}, {"method", "GET"}};
    zshell::CommandCall call{"vl_fetch", args.dump(), "main", "zembra://localhost/index.html"};
    // dispatch_command returns true at once, meaning it took the call; the answer comes later
    // through the responder.
    EXPECT_TRUE(zembra_app::dispatch_command(nullptr, state, server.origin(), call, answers.responder()));
  }
  ASSERT_TRUE(answers.wait_for(2));
  std::vector<std::string> bodies;
  for (const auto& [ok, text] : answers.got) {
    ASSERT_TRUE(ok) << text;
    bodies.push_back(decode_base64(nlohmann::json::parse(text)["body"]));
  }
  // The answers may arrive in either order, so the bodies are sorted.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"eins", "zwei"}));
}

// Holds replies of a loopback server until released (bounded).
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  // The wait is bounded at 30 s, so a missed release cannot hold a server thread forever.
  void wait() {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_for(hold, std::chrono::seconds(30), [&] { return open; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> hold(lock);
      open = true;
    }
    changed.notify_all();
  }
};

// Twelve calls are held at the server, and all must have arrived there first. A fast call sent
// after them must still be answered before the gate opens. All twelve must answer once it does.
TEST(Dispatcher, StalledCallsHoldUpNoOtherCall) {
  Gate gate;
  ltest::Server server([&gate](const ltest::Request& r) {
    if (r.target == "/api/stall") gate.wait();
    return ltest::http_reply(200, r.target);
  });
  const auto state = std::make_shared<zembra_app::bridge::State>();
  Answers stalled, fast;
  auto send = [&](const char* path, Answers& answers) {
    const nlohmann::json args = {{"url", server.origin() + path}, {"method", "GET"}};
    zshell::CommandCall call{"vl_fetch", args.dump(), "main", "zembra://localhost/index.html"};
    zembra_app::dispatch_command(nullptr, state, server.origin(), call, answers.responder());
  };
  for (int i = 0; i < 12; ++i) send("/api/stall", stalled);
  const bool all_arrived = server.wait_for([](const std::vector<ltest::Request>& all) { return all.size() == 12; });
  send("/api/fast", fast);
  const bool answered = fast.wait_for(1);
  gate.release();
  EXPECT_TRUE(all_arrived);
  ASSERT_TRUE(answered);
  EXPECT_TRUE(fast.got[0].first) << fast.got[0].second;
  EXPECT_TRUE(stalled.wait_for(12));
}

// kMaxFetchesInFlight calls are held at the gate. One more is refused at once with a fixed
// message, and it never waits for a slot. Once the held calls have ended, a later call passes, so
// every slot was given back.
TEST(Dispatcher, CallsBeyondTheBoundAreRefusedAtOnce) {
  Gate gate;
  ltest::Server server([&gate](const ltest::Request& r) {
    gate.wait();
    return ltest::http_reply(200, r.target);
  });
  const auto state = std::make_shared<zembra_app::bridge::State>();
  Answers held, beyond;
  auto send = [&](Answers& answers) {
    const nlohmann::json args = {{"url", server.origin() + "/api/x"}, {"method", "GET"}};
    zshell::CommandCall call{"vl_fetch", args.dump(), "main", "zembra://localhost/index.html"};
    zembra_app::dispatch_command(nullptr, state, server.origin(), call, answers.responder());
  };
  for (std::size_t i = 0; i < zembra_app::kMaxFetchesInFlight; ++i) send(held);
  send(beyond);
  const bool refused_at_once = beyond.wait_for(1);
  gate.release();
  ASSERT_TRUE(refused_at_once);
  EXPECT_FALSE(beyond.got[0].first);
  EXPECT_EQ(beyond.got[0].second,
            "Zu viele Anfragen an das Portal gleichzeitig (höchstens 64); bitte später erneut versuchen.");
  ASSERT_TRUE(held.wait_for(zembra_app::kMaxFetchesInFlight));
  for (const auto& [ok, text] : held.got) EXPECT_TRUE(ok) << text;
  // Once they have ended, calls go through again.
  Answers later;
  send(later);
  ASSERT_TRUE(later.wait_for(1));
  EXPECT_TRUE(later.got[0].first) << later.got[0].second;
}

// stall_seconds = 1 with a server that holds its reply: the request fails with "too slow" in its
// error. The gate is opened afterwards so the server thread can finish.
TEST(PortalStall, ATransferThatDeliversNothingEndsWithAnError) {
  Gate gate;
  ltest::Server server([&gate](const ltest::Request& r) {
    if (r.target == "/api/silent") gate.wait();
    return ltest::http_reply(200, "spät");
  });
  zembra_app::FetchLimits limits;
  limits.stall_seconds = 1;
  auto reply = zembra_app::run_portal_request({server.origin() + "/api/silent", "GET", std::nullopt, {}}, limits);
  gate.release();
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().find("too slow"), std::string::npos) << reply.error();
}

// A URL outside the portal and a missing method are each answered once through the responder with
// their rejection. The answers are sorted because they may come in either order.
TEST(Dispatcher, RejectionsOfTheCommandComeBackOnce) {
  const auto state = std::make_shared<zembra_app::bridge::State>();
  Answers answers;
  const nlohmann::json outside = {{"url", "https://elsewhere.example/api/x"}, {"method", "GET"}};
  const nlohmann::json no_method = {{"url", "https://portal.example/api/x"}};
  for (const auto& args : {outside, no_method}) {
    zshell::CommandCall call{"vl_fetch", args.dump(), "main", "zembra://localhost/index.html"};
    ASSERT_TRUE(zembra_app::dispatch_command(nullptr, state, "https://portal.example", call, answers.responder()));
  }
  ASSERT_TRUE(answers.wait_for(2));
  std::vector<std::pair<bool, std::string>> got = answers.got;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<bool, std::string>>{{false, "nicht erlaubt"},
                                                             {false, "ungültiges Argument: method"}}));
}

TEST(Dispatcher, OtherNamesAreLeftToTheShell) {
  const auto state = std::make_shared<zembra_app::bridge::State>();
  int answered = 0;
  // Only exact names are taken: other case, a trailing space or any other name returns false
  // without calling the responder. program_command_names lists exactly the two names handled.
  for (const char* name : {"VL_FETCH", "vl_fetch ", "zembra_bridge2", "plugin:opener|open_url", ""}) {
    zshell::CommandCall call{name, "{}", "main", "zembra://localhost/index.html"};
    EXPECT_FALSE(zembra_app::dispatch_command(nullptr, state, "https://p", call,
                                              [&](const zplatform::Result<std::string>&) { ++answered; }))
        << name;
  }
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(zembra_app::program_command_names(), (std::vector<std::string>{"zembra_bridge", "vl_fetch"}));
}

// The bridge call's arguments "{}" lack "msg", so it is taken and answered once with that
// rejection.
TEST(Dispatcher, BridgeCallWithoutItsMessageIsRejected) {
  const auto state = std::make_shared<zembra_app::bridge::State>();
  std::vector<std::pair<bool, std::string>> got;
  zshell::CommandCall call{"zembra_bridge", "{}", "main", "zembra://localhost/index.html"};
  EXPECT_TRUE(zembra_app::dispatch_command(nullptr, state, "https://p", call,
                                           [&](zplatform::Result<std::string> r) { got.emplace_back(r.ok(), r.error()); }));
  EXPECT_EQ(got, (std::vector<std::pair<bool, std::string>>{{false, "ungültiges Argument: msg"}}));
}

// ---- the budget under load ------------------------------------------------

// Answers that outlive the test's scope: a call may still be running when a
// check fails, and its answer must land somewhere.
std::shared_ptr<Answers> send_call(const std::string& origin, const std::string& path, std::string body = {},
                                   const zembra_app::FetchLimits& limits = {}) {
  // The shared_ptr is copied into the callback, so an answer that arrives after the test has
  // returned still lands in a live object. A non-empty body makes the call a POST.
  auto answers = std::make_shared<Answers>();
  nlohmann::json args = {{"url", origin + path}, {"method", body.empty() ? "GET" : "POST"}};
  if (!body.empty()) args["body"] = std::move(body);
  zembra_app::vl_fetch(
      nullptr, args.dump(), origin,
      [answers](zplatform::Result<std::string> reply) { answers->responder()(std::move(reply)); }, limits);
  return answers;
}

// The body size of an answer, or its refusal.
std::string body_or_refusal(const std::pair<bool, std::string>& answer) {
  // Gives the body's decoded size as text, or "refused: " followed by the error.
  if (!answer.first) return "refused: " + answer.second;
  return std::to_string(decode_base64(nlohmann::json::parse(answer.second)["body"]).size());
}

// An announced reply carries a Content-Length; otherwise it is chunked. `filler` sets how many
// filler bytes follow the head.
ltest::Reply filler_reply(std::size_t size, bool announced) {
  ltest::Reply reply;
  reply.head_and_body = "HTTP/1.1 200 OK\r\n";
  reply.head_and_body +=
      announced ? "Content-Length: " + std::to_string(size) + "\r\n" : "Transfer-Encoding: chunked\r\n";
  reply.head_and_body += "Connection: close\r\n\r\n";
  reply.filler = size;
  reply.chunked = !announced;
  return reply;
}

// A reply that announces almost 64 MiB and then sends a byte now and then
// holds only what it has received: a 60 MiB call started beside it gets its
// whole body. The trickling call itself ends at its deadline.
TEST(FetchBudgetLoad, ATricklingReplyHoldsBackNoOtherCallAndEndsAtItsDeadline) {
  constexpr std::size_t kLarge = 60u * 1024u * 1024u;
  ltest::Server server([](const ltest::Request& r) {
    if (r.target != "/api/trickle") return filler_reply(kLarge, true);
    ltest::Reply reply = filler_reply(zembra_app::kMaxFetchBody - 1, true);
    reply.filler_gap_ms = 100;
    return reply;
  });
  zembra_app::FetchLimits short_deadline;
  short_deadline.deadline = std::chrono::seconds(5);
  const auto trickling = send_call(server.origin(), "/api/trickle", {}, short_deadline);
  ASSERT_TRUE(ttest::until([&] { return server.filler_sent() >= 2; }));
  const auto large = send_call(server.origin(), "/api/large");
  ASSERT_TRUE(large->wait_for(1, 60000)) << "the large call was not answered";
  EXPECT_EQ(body_or_refusal(large->got[0]), std::to_string(kLarge));
  ASSERT_TRUE(trickling->wait_for(1, 60000)) << "the trickling call was not answered";
  EXPECT_EQ(body_or_refusal(trickling->got[0]), std::string("refused: ") + zembra_app::kFetchDeadlineRefusal);
}

// The ordinary slow server: some 1 MiB/s for a few MiB passes whole, and
// so does a reply of 60 MiB.
TEST(FetchBudgetLoad, ASlowHonestReplyAndALargeOnePass) {
  constexpr std::size_t kSlow = 3u * 1024u * 1024u, kLarge = 60u * 1024u * 1024u;
  ltest::Server server([](const ltest::Request& r) {
    if (r.target == "/api/large") return filler_reply(kLarge, true);
    ltest::Reply reply = filler_reply(kSlow, r.target == "/api/announced");
    reply.filler_gap_ms = 62;
    reply.gap_piece = 64 * 1024;
    return reply;
  });
  const auto announced = send_call(server.origin(), "/api/announced");
  const auto chunked = send_call(server.origin(), "/api/chunked");
  const auto large = send_call(server.origin(), "/api/large");
  for (const auto& answers : {announced, chunked, large}) ASSERT_TRUE(answers->wait_for(1, 60000));
  EXPECT_EQ(body_or_refusal(announced->got[0]), std::to_string(kSlow));
  EXPECT_EQ(body_or_refusal(chunked->got[0]), std::to_string(kSlow));
  EXPECT_EQ(body_or_refusal(large->got[0]), std::to_string(kLarge));
}

// Two replies of unknown length that fit the budget together both pass.
TEST(FetchBudgetLoad, TwoChunkedRepliesThatFitTogetherBothPass) {
  constexpr std::size_t kBody = 40u * 1024u * 1024u;
  ltest::Server server([](const ltest::Request&) { return filler_reply(kBody, false); });
  for (int pair = 0; pair < 3; ++pair) {
    const auto first = send_call(server.origin(), "/api/a");
    const auto second = send_call(server.origin(), "/api/b");
    ASSERT_TRUE(first->wait_for(1, 120000));
    ASSERT_TRUE(second->wait_for(1, 120000));
    EXPECT_EQ(body_or_refusal(first->got[0]), std::to_string(kBody)) << pair;
    EXPECT_EQ(body_or_refusal(second->got[0]), std::to_string(kBody)) << pair;
  }
}

// Request bodies: one above the stated size is refused before anything is
// sent; many large ones below it at once all arrive, taking turns in the
// budget.
TEST(FetchBudgetLoad, LargeRequestBodiesAreRefusedOrTakeTurns) {
  ltest::Server server([](const ltest::Request& r) { return ltest::http_reply(200, std::to_string(r.body.size())); });
  const auto too_large = send_call(server.origin(), "/api/upload", std::string(zembra_app::kMaxFetchRequestBytes, 'x'));
  ASSERT_TRUE(too_large->wait_for(1));
  EXPECT_EQ(too_large->got[0], std::make_pair(false, std::string(zembra_app::kFetchRequestTooLarge)));

  constexpr std::size_t kBody = 7u * 1024u * 1024u;
  std::vector<std::shared_ptr<Answers>> calls;
  for (int i = 0; i < 16; ++i) calls.push_back(send_call(server.origin(), "/api/upload", std::string(kBody, 'y')));
  for (const auto& call : calls) {
    ASSERT_TRUE(call->wait_for(1, 60000));
    ASSERT_TRUE(call->got[0].first) << call->got[0].second;
    EXPECT_EQ(decode_base64(nlohmann::json::parse(call->got[0].second)["body"]), std::to_string(kBody));
  }
  EXPECT_EQ(server.requests().size(), 16u);
}

}  // namespace

// A share waits for room while the call ahead of it can still end, gets it
// when that call gives its share back, is refused when its deadline comes
// first, and never gets more than the whole budget.
TEST(FetchBudget, ASharesWaitForRoomEndsWithRoomOrItsDeadline) {
  using zembra_app::FetchBudgetShare;
  using zembra_app::kFetchBudgetBytes;
  // The figures come from the process-wide budget that every fetch shares.
  const auto waiting = [] { return zembra_app::fetch_budget_figures().waiting; };
  const auto held = [] { return zembra_app::fetch_budget_figures().held; };
  // Every call of the tests before has given its share back.
  ASSERT_TRUE(ttest::until([&] { return held() == 0; }));
  // Earlier calls must first have given their shares back, because the budget is shared by the
  // whole process.
  const std::size_t room = kFetchBudgetBytes;
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  FetchBudgetShare first, second;
  // The first share takes all but 10 bytes and the second takes 5, leaving 5 free.
  ASSERT_TRUE(first.grow_to(room - 10, room - 10, later));
  ASSERT_TRUE(second.grow_to(5, 20, later));

  // The second needs more than is left: it waits, for the first can end.
  bool second_grew = false;
  // Growing to 20 needs more than is free, so the second share waits; waiting() == 1 shows it is
  // blocked. Once the first share gives its room back, it gets 20.
  std::thread second_grows([&] { second_grew = second.grow_to(20, 20, later); });
  ASSERT_TRUE(ttest::until([&] { return waiting() == 1; }));
  first.give_back();
  second_grows.join();
  EXPECT_TRUE(second_grew);
  EXPECT_EQ(held(), 20u);

  // A call whose deadline comes before the room is refused, holding nothing.
  FetchBudgetShare third;
  // The whole budget cannot come free within 200 ms while 20 are held, so the third share is
  // refused and holds nothing.
  EXPECT_FALSE(third.grow_to(room, room, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
  EXPECT_EQ(held(), 20u);
  second.give_back();
  EXPECT_EQ(held(), 0u);
  // More than the whole budget is never granted, and not waited for.
  EXPECT_FALSE(third.grow_to(kFetchBudgetBytes + 1, kFetchBudgetBytes + 1, later));
  EXPECT_EQ(held(), 0u);
}
