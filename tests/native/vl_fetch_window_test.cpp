// A page of ours in the real window reaches a loopback portal's "/api/"
// through the desktop layer's fetch proxy and the program's dispatcher.
// Needs an X display.

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "loopback_http.h"
#include "main/app_config.h"
#include "main/desktop_layer.h"
#include "main/dispatcher.h"
#include "main/main_window.h"
#include "main/vl_fetch.h"
#include "window_test_support.h"
#include "proc_status.h"

extern const zshell::AssetTable zembra_test_assets;

namespace {

zshell::App* g_app = nullptr;
std::string g_portal;  // the loopback portal of this run

// The largest body below the per-call cap, as in a burst meant to fill the
// main process.
constexpr std::size_t kBigBody = 64u * 1024u * 1024u - 1u;

// Two replies of this size fit the budget together, with little room to
// spare; their length is not announced.
constexpr std::size_t kChunkedBody = 40u * 1024u * 1024u;

// A large reply that does not fit the budget beside a whole one of the
// largest size.
constexpr std::size_t kLargeBody = 60u * 1024u * 1024u;

ltest::Reply portal_route(const ltest::Request& r) {
  if (r.target == "/api/big") {
    ltest::Reply reply;
    reply.head_and_body = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBigBody) +
                          "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    reply.filler = kBigBody;
    return reply;
  }
  if (r.target == "/api/chunked") {
    ltest::Reply reply;
    reply.head_and_body = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    reply.filler = kChunkedBody;
    reply.chunked = true;
    return reply;
  }
  if (r.target == "/api/trickle") {
    ltest::Reply reply;
    reply.head_and_body =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBigBody) + "\r\nConnection: close\r\n\r\n";
    reply.filler = kBigBody;
    reply.filler_gap_ms = 500;
    return reply;
  }
  if (r.target == "/api/large") {
    ltest::Reply reply;
    reply.head_and_body =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLargeBody) + "\r\nConnection: close\r\n\r\n";
    reply.filler = kLargeBody;
    return reply;
  }
  if (r.target == "/api/upload") return ltest::http_reply(200, std::to_string(r.body.size()));
  if (r.target == "/api/binary") return ltest::http_reply(200, std::string("\x00\xff\x80\n\xc3", 5));
  if (r.target.rfind("/.netlify/functions/", 0) == 0) return ltest::http_reply(200, "funktion");
  return ltest::http_reply(201, "angenommen: " + r.body, "X-Reply: ja\r\n");
}

class PortalInWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    g_portal = portal.origin();
    const auto ctx = zembra_app::build_context();
    auto spec = zembra_app::main_window_spec(ctx, g_app);
    spec.url = "dir/index.html";
    spec.init_script = zembra_app::desktop_layer_script(g_portal, "http://127.0.0.1:9");
    const auto built = zshell::build_window(g_app, spec);
    ASSERT_TRUE(built) << built.error();
    view = zshell::window_webview(g_app, "main");
    ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& uri) { return wtest::ends_with(uri, "dir/index.html"); }));
  }
  void TearDown() override {
    if (GtkWindow* w = zshell::window_widget(g_app, "main")) gtk_widget_destroy(GTK_WIDGET(w));
    wtest::run_until([] { return !zshell::has_window(g_app, "main"); });
  }

  ltest::Server portal{portal_route};
  WebKitWebView* view = nullptr;
};

TEST_F(PortalInWindow, APagesApiFetchReachesThePortal) {
  const std::string got = wtest::eval_json(view, R"JS(
    (async () => {
      const r = await fetch('/api/orders?x=1#frag', { method: 'post', body: 'Grüße', headers: { 'X-Test': 'eins' } });
      return { status: r.status, reply: r.headers.get('x-reply'), text: await r.text() };
    })()
  )JS");
  EXPECT_EQ(got, R"({"status":201,"reply":"ja","text":"angenommen: Grüße"})");
  const auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/orders?x=1");
  EXPECT_EQ(requests[0].header("x-test"), "eins");
  EXPECT_EQ(requests[0].body, "Grüße");
}

TEST_F(PortalInWindow, NetlifyFunctionsAndBinaryBodiesArriveByteForByte) {
  const std::string got = wtest::eval_json(view, R"JS(
    (async () => {
      const fn = await (await fetch('/.netlify/functions/hello')).text();
      const bytes = Array.from(new Uint8Array(await (await fetch('/api/binary')).arrayBuffer()));
      return { fn, bytes };
    })()
  )JS");
  EXPECT_EQ(got, R"({"fn":"funktion","bytes":[0,255,128,10,195]})");
  EXPECT_EQ(portal.requests().size(), 2u);
}

TEST_F(PortalInWindow, ARejectionReachesThePagesFetch) {
  // A header value the client refuses: the page's fetch fails with the
  // command's text, and the portal sees nothing.
  const std::string got = wtest::eval_json(view, R"JS(
    fetch('/api/x', { headers: { 'X-Bad': 'a\u0001b' } }).then(() => 'resolved', (e) => 'rejected: ' + e)
  )JS");
  EXPECT_EQ(got.rfind("\"rejected: ", 0), 0u) << got;
  EXPECT_EQ(portal.connections(), 0u);
}

// 64 calls at once, each bringing almost 64 MiB: together they stay within
// the budget, so the main process (this one: the window runs in-process)
// never grows past 1.5 GB on the way, and every call is answered, with the
// whole body or with the budget's refusal.
TEST_F(PortalInWindow, ABurstOfLargeRepliesStaysWithinTheMemoryBudget) {
  const std::string got = wtest::eval_json(view, R"JS(
    (async () => {
      const one = async () => {
        try {
          const r = await fetch('/api/big');
          const b = new Uint8Array(await r.arrayBuffer());
          return b.length + ':' + b[0] + ':' + b[b.length - 1];
        } catch (e) {
          return 'refused: ' + e;
        }
      };
      const all = await Promise.all(Array.from({ length: 64 }, one));
      const counts = {};
      for (const a of all) counts[a] = (counts[a] || 0) + 1;
      return counts;
    })()
  )JS", 600000);
  const long peak_mb = proc_status_kib("VmHWM:") / 1024;
  const auto counts = nlohmann::json::parse(got, nullptr, false);
  ASSERT_TRUE(counts.is_object()) << got;
  const std::string whole = std::to_string(kBigBody) + ":" + std::to_string(ltest::filler_byte(0)) + ":" +
                            std::to_string(ltest::filler_byte(kBigBody - 1));
  int answered = 0;
  for (const auto& [answer, n] : counts.items()) {
    answered += n.get<int>();
    EXPECT_TRUE(answer == whole || answer == "refused: " + std::string(zembra_app::kFetchBudgetRefusal)) << answer;
  }
  EXPECT_EQ(answered, 64) << got;
  EXPECT_GE(counts.value(whole, 0), 1) << got;
  std::printf("answers: %s\nmain process peak: %ld MB\n", got.c_str(), peak_mb);
  EXPECT_LT(peak_mb, 1500) << got;
}

// A reply that announces almost 64 MiB and then sends a byte each half
// second holds up no other call: a 60 MiB one started beside it arrives whole.
TEST_F(PortalInWindow, ATricklingReplyHoldsBackNoOtherCall) {
  wtest::eval_json(view, "fetch('/api/trickle').catch(() => {}), null");
  // Its first bytes have reached the program.
  ASSERT_TRUE(wtest::run_until([&] { return portal.filler_sent() >= 2; }));
  const std::string got = wtest::eval_json(view, R"JS(
    fetch('/api/large').then(async (r) => String(new Uint8Array(await r.arrayBuffer()).length), (e) => 'refused: ' + e)
  )JS", 90000);
  EXPECT_EQ(got, "\"" + std::to_string(kLargeBody) + "\"");
  EXPECT_GE(portal.filler_sent(), kLargeBody + 1);
}

TEST_F(PortalInWindow, TwoChunkedRepliesThatFitTogetherBothPass) {
  const std::string got = wtest::eval_json(view, R"JS(
    (async () => {
      const one = async () => {
        try {
          return String(new Uint8Array(await (await fetch('/api/chunked')).arrayBuffer()).length);
        } catch (e) {
          return 'refused: ' + e;
        }
      };
      const pairs = [];
      for (let i = 0; i < 3; ++i) pairs.push(await Promise.all([one(), one()]));
      return pairs;
    })()
  )JS", 300000);
  const std::string whole = "\"" + std::to_string(kChunkedBody) + "\"";
  const std::string pair = "[" + whole + "," + whole + "]";
  EXPECT_EQ(got, "[" + pair + "," + pair + "," + pair + "]");
}

// 16 requests with 200 MiB bodies at once: each is refused for its size
// before anything is sent, and none of them grows the main process on its way.
TEST_F(PortalInWindow, ABurstOfHugeRequestBodiesIsRefusedForTheirSize) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::string got = wtest::eval_json(view, R"JS(
    (async () => {
      const body = 'x'.repeat(200 * 1024 * 1024);
      const one = () => fetch('/api/upload', { method: 'POST', body }).then((r) => r.text(), (e) => 'refused: ' + e);
      const all = await Promise.all(Array.from({ length: 16 }, one));
      const counts = {};
      for (const a of all) counts[a] = (counts[a] || 0) + 1;
      return counts;
    })()
  )JS", 600000);
  const long peak_mb = proc_status_kib("VmHWM:") / 1024;
  std::printf("answers: %s\nmain process peak: %ld MB\n", got.c_str(), peak_mb);
  EXPECT_EQ(got, R"({"refused: Die Anfrage an das Portal ist größer als 8 MiB und wurde nicht gesendet.":16})");
  EXPECT_EQ(portal.connections(), 0u);

  // Counted in bytes: 5 Mi letters of two bytes each are too many as well,
  // while 1 MiB goes through.
  const std::string bytes = wtest::eval_json(view, R"JS(
    Promise.all(['\u00fc'.repeat(5 * 1024 * 1024), 'x'.repeat(1024 * 1024)].map((body) =>
      fetch('/api/upload', { method: 'POST', body }).then((r) => r.text(), (e) => 'refused: ' + e)))
  )JS", 60000);
  EXPECT_EQ(bytes, R"(["refused: Die Anfrage an das Portal ist größer als 8 MiB und wurde nicht gesendet.","1048576"])");
  EXPECT_EQ(portal.connections(), 1u);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  gchar* scratch = g_dir_make_tmp("zd-fetch-window-XXXXXX", nullptr);
  if (scratch == nullptr) return 1;
  const std::string dir = scratch;
  g_free(scratch);

  const auto ctx = zembra_app::build_context();
  zshell::AppSettings settings;
  settings.assets = &zembra_test_assets;
  settings.permissions = ctx.permissions;
  settings.data_dir = dir + "/data";
  settings.cache_dir = dir + "/cache";
  settings.opener = [](const std::string&) { return zplatform::Status{}; };
  static const auto state = std::make_shared<zembra_app::bridge::State>();
  settings.program_commands = zembra_app::program_command_names();
  settings.commands = [](zshell::App* app, const zshell::CommandCall& call, zshell::Responder respond) {
    if (!zembra_app::dispatch_command(app, state, g_portal, call, respond)) respond(zplatform::fail("unbekannter Befehl"));
  };
  g_app = wtest::start_app(settings);
  if (g_app == nullptr) return 1;
  const int rc = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return rc;
}
