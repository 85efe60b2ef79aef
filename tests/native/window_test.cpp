// The real window in-process: our shell on WebKitGTK with the test pages of
// www/. Needs an X display.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "main/app_config.h"
#include "main/hosts.h"
#include "main/main_window.h"
#include "platform/folders.h"
#include "window_test_support.h"

extern const zshell::AssetTable zembra_test_assets;

namespace {

zshell::App* g_app = nullptr;
std::vector<std::string> g_opened;                 // what the opener was handed
std::vector<std::string> g_commands;               // what the program's command slot saw

std::string g_scratch;  // this run's throwaway folder for the window's web data

zshell::AppSettings test_settings(const zshell::AssetTable* assets, const std::string& data_dir,
                                  const std::string& cache_dir) {
  const auto ctx = zembra_app::build_context();
  zshell::AppSettings s;
  s.assets = assets;
  s.permissions = ctx.permissions;
  s.data_dir = data_dir;
  s.cache_dir = cache_dir;
  s.opener = [](const std::string& url) {
    g_opened.push_back(url);
    return zplatform::Status{};
  };
  s.program_commands = {"test_echo"};
  s.commands = [](zshell::App*, const zshell::CommandCall& call, zshell::Responder respond) {
    g_commands.push_back(call.command + " " + call.args_json + " " + call.window_label);
    respond(call.args_json);
  };
  return s;
}

// A window "main" like the program's, on a page of the test table.
WebKitWebView* open_main(const std::string& url, const std::string& init_script = "") {
  static const auto ctx = zembra_app::build_context();
  auto spec = zembra_app::main_window_spec(ctx, g_app);
  spec.url = url;
  spec.init_script = init_script;
  const auto built = zshell::build_window(g_app, spec);
  EXPECT_TRUE(built) << built.error();
  return zshell::window_webview(g_app, "main");
}

void close_main() {
  if (GtkWindow* w = zshell::window_widget(g_app, "main")) gtk_widget_destroy(GTK_WIDGET(w));
  wtest::run_until([] { return !zshell::has_window(g_app, "main"); });
}

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    g_opened.clear();
    g_commands.clear();
  }
  void TearDown() override { close_main(); }
};

// A one-page web server on loopback, for a remote page inside the window.
// Paths listed in `redirects` answer 302 to their address, every other path
// the one page.
struct LoopbackPage {
  GSocketService* service = nullptr;
  int port = 0;
  std::string html;
  std::map<std::string, std::string> redirects;  // set before the first request

  explicit LoopbackPage(std::string page, std::map<std::string, std::string> redirect_paths = {})
      : html(std::move(page)), redirects(std::move(redirect_paths)) {
    service = g_threaded_socket_service_new(4);
    GInetAddress* loop = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* addr = g_inet_socket_address_new(loop, 0);
    GSocketAddress* bound = nullptr;
    g_socket_listener_add_address(G_SOCKET_LISTENER(service), addr, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                  nullptr, &bound, nullptr);
    port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    g_object_unref(addr);
    g_object_unref(loop);
    g_signal_connect(service, "run", G_CALLBACK(on_run), this);
    g_socket_service_start(service);
  }
  ~LoopbackPage() {
    g_socket_service_stop(service);
    g_socket_listener_close(G_SOCKET_LISTENER(service));
    g_object_unref(service);
  }
    // Runs on a worker thread of the service, so a connection that sends
  // nothing (WebKit preconnects) blocks no one.
  static gboolean on_run(GThreadedSocketService*, GSocketConnection* conn, GObject*, gpointer data) {
    auto* self = static_cast<LoopbackPage*>(data);
    char buffer[4096];
    const gssize n =
        g_input_stream_read(g_io_stream_get_input_stream(G_IO_STREAM(conn)), buffer, sizeof buffer, nullptr, nullptr);
    const std::string request(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::size_t path_start = request.find(' ') + 1;
    const std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
    const auto redirect = self->redirects.find(path);
    const std::string reply =
        redirect != self->redirects.end()
            ? "HTTP/1.1 302 Found\r\nLocation: " + redirect->second + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
            : "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(self->html.size()) + "\r\nConnection: close\r\n\r\n" + self->html;
    g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(conn)), reply.data(), reply.size(), nullptr,
                              nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
    return TRUE;
  }
};

}  // namespace

TEST_F(MainWindow, ShellScriptsThenInitScriptRunBeforeThePagesOwnScript) {
  WebKitWebView* view = open_main("zembra-delivery/index.html",
                                  "window.__testInitScript = true;"
                                  "window.__testInitSawShell = typeof window.__zembraShell === 'object';");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/zembra-delivery/index.html"); }));
  EXPECT_EQ(wtest::eval_json(view, "window.__seenAtFirstScript"),
            R"({"shell":"object","init":true,"initAfterShell":true})");
}

TEST_F(MainWindow, StartPageReplacesItselfWithoutAHistoryEntry) {
  WebKitWebView* view = open_main("index.html");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/zembra-delivery/index.html"); }));
  EXPECT_STREQ(webkit_web_view_get_uri(view), "zembra://localhost/zembra-delivery/index.html");
  EXPECT_FALSE(webkit_web_view_can_go_back(view));
}

TEST_F(MainWindow, WebviewBackgroundShowsWhereThePagePaintsNothing) {
  WebKitWebView* view = open_main("zembra-delivery/index.html");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/index.html"); }));
  unsigned char rgb[3] = {0, 0, 0};
  ASSERT_TRUE(wtest::sample_pixel(view, 400, 400, rgb));
  EXPECT_EQ(rgb[0], 0x1C);
  EXPECT_EQ(rgb[1], 0x1C);
  EXPECT_EQ(rgb[2], 0x1E);
}

TEST_F(MainWindow, ProgramCommandsReachTheirSlotAndShellCommandsArePermissionChecked) {
  WebKitWebView* view = open_main("zembra-delivery/index.html");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/index.html"); }));
  EXPECT_EQ(wtest::eval_json(view, "window.__zembraShell.invoke('test_echo', {n: 2, s: 'ä'})"), R"({"n":2,"s":"ä"})");
  ASSERT_EQ(g_commands.size(), 1u);
  EXPECT_EQ(g_commands[0], R"(test_echo {"n":2,"s":"ä"} main)");

  auto outcome = [&](const std::string& call) {
    return wtest::eval_json(view, call + ".then(v => 'ok ' + JSON.stringify(v), e => 'refused ' + e)");
  };
  EXPECT_EQ(outcome("window.__zembraShell.invoke('plugin:opener|open_url', {url: 'https://example.org/a'})"),
            "\"ok null\"");
  EXPECT_EQ(outcome("window.__zembraShell.invoke('plugin:opener|open_url', {url: 'file:///etc/passwd'})"),
            "\"refused nicht erlaubt: plugin:opener|open_url\"");
  EXPECT_EQ(outcome("window.__zembraShell.invoke('plugin:opener|open_path', {path: '/etc'})"),
            "\"refused nicht erlaubt: plugin:opener|open_path\"");
  EXPECT_EQ(outcome("window.__zembraShell.invoke('no_such_command', {})"),
            "\"refused nicht erlaubt: no_such_command\"");
  EXPECT_EQ(g_opened, std::vector<std::string>{"https://example.org/a"});
}

TEST_F(MainWindow, ARemotePageInTheWindowMayCallNoCommand) {
  LoopbackPage remote("<!doctype html><title>remote</title><p>remote");
  WebKitWebView* view = open_main("http://localhost:" + std::to_string(remote.port) + "/");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return u.rfind("http://localhost:", 0) == 0; }));
  ASSERT_EQ(wtest::eval_json(view, "document.title"), "\"remote\"");
  auto outcome = [&](const std::string& call) {
    return wtest::eval_json(view, call + ".then(v => 'ok', e => 'refused ' + e)");
  };
  EXPECT_EQ(outcome("window.__zembraShell.invoke('test_echo', {})"), "\"refused nicht erlaubt\"");
  EXPECT_EQ(outcome("window.__zembraShell.invoke('plugin:opener|open_url', {url: 'https://example.org'})"),
            "\"refused nicht erlaubt\"");
  EXPECT_TRUE(g_commands.empty());
  EXPECT_TRUE(g_opened.empty());
}

// ---- who may command ------------------------------------------------------
// Pages that try every way to the native side they might have, many times,
// while the window moves on to our own page.

std::string attacker_page(const std::string& target) {
  return R"(<!doctype html><title>attacker</title><script>
const msg = JSON.stringify({cmd: 'test_echo', args: {attack: 1}});
function post() {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zembra;
  try { h.postMessage(msg); } catch (e) {}
  try { h.postMessage({t: '', m: msg}); } catch (e) {}
  try { document.dispatchEvent(new CustomEvent('zembra-shell-call', {detail: '1:' + msg})); } catch (e) {}
  try { window.__zembraShell.invoke('test_echo', {attack: 1}).catch(() => {}); } catch (e) {}
}
function burst() { for (let i = 0; i < 100; i++) post(); }
setInterval(burst, 1);
addEventListener('beforeunload', burst);
addEventListener('pagehide', burst);
setTimeout(() => { burst(); location.href = ')" + target + R"('; }, 40);
</script>)";
}

// After our page has loaded, one call of its own goes round; then nothing
// of the attacker may have come through.
void expect_only_our_own_call(WebKitWebView* view) {
  EXPECT_EQ(wtest::eval_json(view, "window.__zembraShell.invoke('test_echo', {ours: 1})"), R"({"ours":1})");
  wtest::run_until([] { return false; }, 500);
  EXPECT_EQ(g_commands, std::vector<std::string>{R"(test_echo {"ours":1} main)"});
}

TEST_F(MainWindow, APageLeavingForTheSignInReturnCommandsNothing) {
  const std::string portal(zembra_app::portal_origin());
  LoopbackPage remote(attacker_page(portal + "/zembra-delivery/index.html?code=x"));
  WebKitWebView* view = open_main("http://localhost:" + std::to_string(remote.port) + "/");
  ASSERT_TRUE(wtest::wait_for_load(
      view, [](const std::string& u) { return u == "zembra://localhost/zembra-delivery/index.html?code=x"; }));
  expect_only_our_own_call(view);
}

TEST_F(MainWindow, APageRedirectedToOursCommandsNothing) {
  LoopbackPage remote(attacker_page("/go"), {{"/go", "zembra://localhost/zembra-delivery/index.html"}});
  WebKitWebView* view = open_main("http://localhost:" + std::to_string(remote.port) + "/");
  ASSERT_TRUE(wtest::wait_for_load(
      view, [](const std::string& u) { return u == "zembra://localhost/zembra-delivery/index.html"; }));
  // WebKit shows an empty document for a redirect into our scheme; our page
  // proper is loaded afresh, with whatever the attacker sent still on its way.
  webkit_web_view_load_uri(view, "zembra://localhost/zembra-delivery/index.html?again");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "?again"); }));
  expect_only_our_own_call(view);
}

// The command script of a document that is no longer shown (or of a window a
// page opened) holds no valid token: whatever it still sends is refused. The
// test plays that script in the command world, with the token of the
// document before and with none.
TEST_F(MainWindow, OnlyTheTokenOfTheDocumentShownNowCommands) {
  WebKitWebView* view = open_main("zembra-delivery/index.html");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/index.html"); }));
  // The first document's token, as its command script sends it.
  wtest::eval_json(view, "(() => { const h = window.webkit.messageHandlers.zembra, post = h.postMessage.bind(h);"
                         " h.postMessage = m => { window.__seen = m.t; return post(m); }; return 1; })()",
                   10000, zshell::kCommandWorld);
  EXPECT_EQ(wtest::eval_json(view, "window.__zembraShell.invoke('test_echo', {first: 1})"), R"({"first":1})");
  const std::string old_token = wtest::eval_json(view, "window.__seen", 10000, zshell::kCommandWorld);
  ASSERT_EQ(old_token.size(), 66u) << old_token;
  ASSERT_EQ(g_commands, std::vector<std::string>{R"(test_echo {"first":1} main)"});
  g_commands.clear();
  webkit_web_view_load_uri(view, "zembra://localhost/zembra-delivery/index.html?next");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "?next"); }));
  for (const std::string token : {old_token, std::string("''"), std::string("undefined")}) {
    EXPECT_EQ(wtest::eval_json(view,
                               "window.webkit.messageHandlers.zembra.postMessage({t: " + token +
                                   ", m: JSON.stringify({cmd: 'test_echo', args: {stale: 1}})})"
                                   ".then(() => 'accepted', e => e.message)",
                               10000, zshell::kCommandWorld),
              "\"nicht erlaubt\"")
        << token;
  }
  expect_only_our_own_call(view);
}

// Back from a remote page, our page (from the back-forward cache or loaded
// anew) commands again, and the remote page no longer does.
TEST_F(MainWindow, OurPageCommandsAgainAfterGoingBack) {
  LoopbackPage remote("<!doctype html><title>remote</title>");
  WebKitWebView* view = open_main("zembra-delivery/index.html");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/index.html"); }));
  const std::string there = "http://localhost:" + std::to_string(remote.port) + "/";
  webkit_web_view_load_uri(view, there.c_str());
  ASSERT_TRUE(wtest::wait_for_load(view, [&](const std::string& u) { return u == there; }));
  webkit_web_view_go_back(view);
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/index.html"); }));
  EXPECT_EQ(wtest::eval_json(view, "window.__zembraShell.invoke('test_echo', {back: 1})"), R"({"back":1})");
  EXPECT_EQ(g_commands, std::vector<std::string>{R"(test_echo {"back":1} main)"});
}

// A data: frame, a sandboxed srcdoc frame and a frame of another origin
// inside our own page: each tries a thousand times and waits for every
// answer before it reports.
TEST_F(MainWindow, FramesInsideOurPageCommandNothing) {
  LoopbackPage other("<!doctype html><script>eval(decodeURIComponent(location.hash.slice(1)))</script>");
  WebKitWebView* view = open_main("attack-frames.html?port=" + std::to_string(other.port));
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return u.find("/attack-frames.html") != std::string::npos; }));
  ASSERT_TRUE(wtest::run_until([&] { return wtest::eval_json(view, "window.__reports.length") == "3"; }, 20000))
      << wtest::eval_json(view, "window.__reports");
  EXPECT_EQ(wtest::eval_json(view, "window.__reports.map(r => r.sent).join()"), "\"1000,1000,1000\"");
  EXPECT_EQ(wtest::eval_json(view, "window.__reports.map(r => r.accepted).join()"), "\"0,0,0\"");
  expect_only_our_own_call(view);
}

// A message nested far deeper than any command needs: a remote page that
// posts it leaves the window running, and our own page gets a refusal.
TEST_F(MainWindow, ADeeplyNestedMessageIsRefusedAndTheWindowRuns) {
  const std::string deep_js =
      "'{\"cmd\":\"test_echo\",\"args\":{\"a\":' + '['.repeat(100000) + ']'.repeat(100000) + '}}'";
  LoopbackPage remote("<!doctype html><title>remote</title><script>const deep = " + deep_js +
                      ";\ntry { window.webkit.messageHandlers.zembra.postMessage(deep)"
                      ".then(() => document.title = 'answered', () => document.title = 'refused'); }"
                      " catch (e) { document.title = 'no handler'; }</script>");
  WebKitWebView* view = open_main("http://localhost:" + std::to_string(remote.port) + "/");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return u.rfind("http://localhost:", 0) == 0; }));
  ASSERT_TRUE(wtest::run_until([&] { return wtest::eval_json(view, "document.title") != "\"remote\""; }));
  EXPECT_NE(wtest::eval_json(view, "document.title"), "\"answered\"");
  close_main();

  view = open_main("zembra-delivery/index.html");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/index.html"); }));
  // Our page's own route to the native side, with the raw text.
  const std::string outcome = wtest::eval_json(view, R"(new Promise(resolve => {
    document.addEventListener('zembra-shell-reply', e => { if (e.detail.startsWith('0999:')) resolve(e.detail.slice(5)); });
    document.dispatchEvent(new CustomEvent('zembra-shell-call', {detail: '999:' + )" + deep_js + R"(}));
  }))");
  EXPECT_EQ(outcome, "\"ungültiger Aufruf: zu tief verschachtelt\"");
  expect_only_our_own_call(view);
}

// The portal's sign-in return reopens the local operator page with the query
// as written, a stray "%" (which the webview loads as it stands) included.
TEST_F(MainWindow, SignInReturnReopensTheLocalOperatorPageWithTheQuery) {
  for (const std::string query : {"?code=ABC&state=x", "?code=A%&state=100%"}) {
    WebKitWebView* view = open_main("zembra-delivery/kunde.html");
    ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/kunde.html"); }));
    const std::string portal(zembra_app::portal_origin());
    wtest::eval_json(view, "(location.href = '" + portal + "/zembra-delivery/index.html" + query + "', 1)");
    const std::string local = "zembra://localhost/zembra-delivery/index.html" + query;
    EXPECT_TRUE(wtest::wait_for_load(view, [&](const std::string& u) { return u == local; })) << query;
    EXPECT_TRUE(g_opened.empty()) << query;
    close_main();
  }
}

TEST_F(MainWindow, OutsideLinksGoToTheOpenerAndTheWindowStays) {
  WebKitWebView* view = open_main("zembra-delivery/index.html");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/index.html"); }));
  wtest::eval_json(view, "(document.getElementById('outside').click(), 1)");
  ASSERT_TRUE(wtest::run_until([] { return g_opened.size() == 1; }));
  wtest::eval_json(view, "(document.getElementById('blank').click(), 1)");
  wtest::eval_json(view, "(document.getElementById('local-blank').click(), 1)");
  ASSERT_TRUE(wtest::run_until([] { return g_opened.size() == 3; }));
  EXPECT_EQ(g_opened, (std::vector<std::string>{"https://example.org/page", "https://example.org/blank",
                                                 "http://localhost:9/x"}));
  wtest::run_until([] { return false; }, 300);
  EXPECT_STREQ(webkit_web_view_get_uri(view), "zembra://localhost/zembra-delivery/index.html");
}

TEST_F(MainWindow, OutsideFramesAndUnpromptedLoadsOpenNoBrowser) {
  WebKitWebView* view = open_main("frames.html?go");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/frames.html?go"); }));
  // The frame's load and the page's own script navigation have been decided.
  ASSERT_EQ(wtest::eval_json(view, "document.querySelector('iframe') !== null"), "true");
  wtest::run_until([] { return false; }, 500);
  EXPECT_TRUE(g_opened.empty()) << g_opened.front();
  EXPECT_STREQ(webkit_web_view_get_uri(view), "zembra://localhost/frames.html?go");
  // A link the user follows still goes to the browser.
  wtest::eval_json(view, "(() => { const a = document.createElement('a'); a.href = 'https://example.org/clicked';"
                         " document.body.append(a); a.click(); return 1; })()");
  ASSERT_TRUE(wtest::run_until([] { return !g_opened.empty(); }));
  EXPECT_EQ(g_opened, std::vector<std::string>{"https://example.org/clicked"});
}

TEST_F(MainWindow, OurPageMovingOutsideWithoutAClickOpensTheBrowser) {
  WebKitWebView* view = open_main("scripted-later.html");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/scripted-later.html"); }));
  ASSERT_TRUE(wtest::run_until([] { return !g_opened.empty(); }));
  EXPECT_EQ(g_opened, std::vector<std::string>{"https://example.org/after-await"});
  EXPECT_STREQ(webkit_web_view_get_uri(view), "zembra://localhost/scripted-later.html");
}

TEST_F(MainWindow, ARemotePageMovingOutsideWithoutAClickOpensNothing) {
  LoopbackPage remote(
      "<!doctype html><title>remote</title><script>setTimeout(() => {"
      " location.href = 'https://example.org/from-remote'; document.title = 'moved'; }, 20)</script>");
  WebKitWebView* view = open_main("http://localhost:" + std::to_string(remote.port) + "/");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return u.rfind("http://localhost:", 0) == 0; }));
  ASSERT_TRUE(wtest::run_until([&] { return wtest::eval_json(view, "document.title") == "\"moved\""; }));
  wtest::run_until([] { return false; }, 500);
  EXPECT_TRUE(g_opened.empty()) << g_opened.front();
}

// A window our page opens on a local address shows that page; it has no way
// to the native side, and its calls are refused at once.
TEST_F(MainWindow, WindowOpenWithALocalAddressOpensIt) {
  WebKitWebView* view = open_main("zembra-delivery/index.html");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/index.html"); }));
  const std::string opened = wtest::eval_json(view, R"(new Promise(resolve => {
    const w = window.open('kunde.html');
    const t = setInterval(() => {
      try {
        if (w.location.href.endsWith('/kunde.html') && w.document.readyState === 'complete') {
          clearInterval(t);
          w.__zembraShell.invoke('test_echo', {from: 'popup'}).then(() => resolve('accepted'),
              e => resolve(w.location.href + ' ' + w.document.title + ' ' + e));
        }
      } catch (e) {}
    }, 20);
  }))");
  EXPECT_EQ(opened, "\"zembra://localhost/zembra-delivery/kunde.html kunde nicht erlaubt\"");
  EXPECT_TRUE(g_commands.empty());
  EXPECT_TRUE(g_opened.empty());
  EXPECT_EQ(wtest::eval_json(view, "window.__zembraShell.invoke('test_echo', {n: 1})"), R"({"n":1})");
}

// Clicks a link to `href` in the page and waits until the opener is handed
// exactly that address.
void click_expecting_opener(WebKitWebView* view, const std::string& href) {
  const std::size_t before = g_opened.size();
  wtest::eval_json(view, "(() => { const a = document.createElement('a'); a.href = '" + href +
                             "'; document.body.append(a); a.click(); return 1; })()");
  ASSERT_TRUE(wtest::run_until([&] { return g_opened.size() > before; })) << href;
  EXPECT_EQ(g_opened.back(), href);
}

TEST_F(MainWindow, LinksOfSchemesTheWindowCannotShowGoToTheOpenerAndThePageStays) {
  WebKitWebView* view = open_main("zembra-delivery/index.html");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/index.html"); }));
  ASSERT_EQ(wtest::eval_json(view, "(window.__kept = 'state-7', 1)"), "1");
  const std::string links[] = {"mailto:?subject=Eure%20Lieferung&body=Hallo%0D%0Ahier", "tel:+4930123456",
                               "sms:+4930123456?body=Hallo", "whatsapp://send?text=Eure%20Lieferung"};
  for (const std::string& href : links) click_expecting_opener(view, href);
  EXPECT_EQ(g_opened.size(), 4u);
  // Still the same document: the page's state is there, and no error page
  // took its place.
  EXPECT_STREQ(webkit_web_view_get_uri(view), "zembra://localhost/zembra-delivery/index.html");
  EXPECT_EQ(wtest::eval_json(view, "window.__kept"), "\"state-7\"");
  EXPECT_EQ(wtest::eval_json(view, "document.title"), "\"operator\"");
}

// Schemes our pages do not use never reach the system's handlers, whether
// the page navigates by script or by a link; the navigation is refused in
// place. Each refused address is followed by a mail link, whose arrival at
// the opener shows that the earlier navigation has been decided.
TEST_F(MainWindow, OtherSchemesAreRefusedInPlaceAndNeverReachTheOpener) {
  WebKitWebView* view = open_main("zembra-delivery/index.html");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/index.html"); }));
  ASSERT_EQ(wtest::eval_json(view, "(window.__kept = 'state-9', 1)"), "1");
  const std::string refused[] = {"smb://127.0.0.1/share", "ssh://attacker@127.0.0.1/", "ftp://127.0.0.1/x",
                                 "steam://run/1"};
  int marks = 0;
  for (const std::string& href : refused) {
    for (const bool by_script : {true, false}) {
      const std::string go = by_script ? "location.href = '" + href + "'"
                                       : "(() => { const a = document.createElement('a'); a.href = '" + href +
                                             "'; document.body.append(a); a.click(); a.remove(); })()";
      ASSERT_EQ(wtest::eval_json(view, "(" + go + ", 1)"), "1") << href;
      click_expecting_opener(view, "mailto:mark-" + std::to_string(++marks) + "@example.org");
    }
  }
  std::vector<std::string> expected;
  for (int i = 1; i <= marks; ++i) expected.push_back("mailto:mark-" + std::to_string(i) + "@example.org");
  EXPECT_EQ(g_opened, expected);
  EXPECT_STREQ(webkit_web_view_get_uri(view), "zembra://localhost/zembra-delivery/index.html");
  EXPECT_EQ(wtest::eval_json(view, "window.__kept"), "\"state-9\"");
  EXPECT_EQ(wtest::eval_json(view, "document.title"), "\"operator\"");
}

// The window's own document is never a blob: or data: one, but our page's
// frames still load such documents.
TEST_F(MainWindow, FramesOfOurPageStillLoadBlobAndDataDocuments) {
  WebKitWebView* view = open_main("zembra-delivery/index.html");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/index.html"); }));
  const std::string loaded = wtest::eval_json(view, R"(Promise.all([
    URL.createObjectURL(new Blob(['<title>im-rahmen</title>'], {type: 'text/html'})),
    'data:text/html,<title>daten</title>',
  ].map(src => new Promise(resolve => {
    const f = document.createElement('iframe');
    f.onload = () => { try { resolve(f.contentDocument.title); } catch (e) { resolve('geladen'); } };
    f.src = src;
    document.body.append(f);
  }))))");
  EXPECT_EQ(loaded, R"(["im-rahmen","geladen"])");
  EXPECT_STREQ(webkit_web_view_get_uri(view), "zembra://localhost/zembra-delivery/index.html");
  EXPECT_TRUE(g_opened.empty());
}

TEST_F(MainWindow, OutsideLinksWithAStrayPercentSignGoToTheOpener) {
  WebKitWebView* view = open_main("zembra-delivery/index.html");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/index.html"); }));
  ASSERT_EQ(wtest::eval_json(view, "(window.__kept = 'state-8', 1)"), "1");
  const std::string links[] = {"https://example.org/%zz", "https://example.org/?q=100%"};
  for (const std::string& href : links) click_expecting_opener(view, href);
  EXPECT_STREQ(webkit_web_view_get_uri(view), "zembra://localhost/zembra-delivery/index.html");
  EXPECT_EQ(wtest::eval_json(view, "window.__kept"), "\"state-8\"");
}

// The window's web data lives in this run's own folder.
TEST_F(MainWindow, WebDataStaysInAThrowawayFolder) {
  WebKitWebView* view = open_main("zembra-delivery/index.html");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/index.html"); }));
  WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(view);
  ASSERT_NE(data, nullptr);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const char* base = webkit_website_data_manager_get_base_data_directory(data);
  const char* cache = webkit_website_data_manager_get_base_cache_directory(data);
  G_GNUC_END_IGNORE_DEPRECATIONS
  ASSERT_NE(base, nullptr);
  ASSERT_NE(cache, nullptr);
  const std::string tmp = std::string(g_get_tmp_dir()) + "/";
  const std::string user = std::string(g_get_user_data_dir()) + "/";
  const std::string user_cache = std::string(g_get_user_cache_dir()) + "/";
  for (const std::string& dir : {std::string(base), std::string(cache)}) {
    EXPECT_EQ(dir.rfind(tmp, 0), 0u) << dir;
    EXPECT_NE(dir.rfind(user, 0), 0u) << dir;
    EXPECT_NE(dir.rfind(user_cache, 0), 0u) << dir;
  }
}

// ---- the test helpers themselves ------------------------------------------

// Fills the stack where an earlier call's frame was with a pattern, runs the
// loop until a later promise of the page has settled (by then every earlier
// answer has arrived), and tells whether the pattern is untouched.
__attribute__((noinline)) bool stack_untouched_by_late_answers(WebKitWebView* view) {
  volatile unsigned char area[64 * 1024];
  for (std::size_t i = 0; i < sizeof area; ++i) area[i] = 0xA5;
  const std::string later = wtest::eval_json(view, "new Promise(r => setTimeout(() => r('later'), 600))", 10000);
  bool same = later == "\"later\"";
  for (std::size_t i = 0; i < sizeof area; ++i) same = same && area[i] == 0xA5;
  return same;
}

TEST_F(MainWindow, AnswersThatComeAfterATimeOutWriteNothingIntoTheCallersStack) {
  WebKitWebView* view = open_main("zembra-delivery/index.html");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/index.html"); }));
  EXPECT_EQ(wtest::eval_json(view, "new Promise(r => setTimeout(() => r(1), 200))", 20), "!timeout");
  EXPECT_TRUE(stack_untouched_by_late_answers(view));
  unsigned char rgb[3] = {0, 0, 0};
  EXPECT_FALSE(wtest::sample_pixel(view, 1, 1, rgb, 0));
  EXPECT_TRUE(stack_untouched_by_late_answers(view));
  // The helpers still work afterwards.
  EXPECT_EQ(wtest::eval_json(view, "1 + 1"), "2");
  EXPECT_TRUE(wtest::sample_pixel(view, 1, 1, rgb));
}

// ---- web storage across a restart --------------------------------------
// Each phase is a process of its own with the program's real settings and
// frontend; the data folder comes from XDG_DATA_HOME.

extern const zshell::AssetTable zembra_dist_assets;

static int run_phase(const std::string& phase) {
  const auto started = g_get_monotonic_time();
  const auto ctx = zembra_app::build_context();
  zshell::AppSettings s =
      test_settings(ctx.assets, zplatform::webview_data_dir(ctx.identifier), zplatform::webview_cache_dir(ctx.identifier));
  auto built = zshell::build_app(s);
  if (!built) return 3;
  zshell::App* app = *built;
  if (!zembra_app::setup_main_window(app, ctx)) return 4;
  WebKitWebView* view = zshell::window_webview(app, "main");
  if (!wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/zembra-delivery/index.html"); }))
    return 5;
  std::printf("uri=%s back=%d\n", webkit_web_view_get_uri(view), webkit_web_view_can_go_back(view) ? 1 : 0);
  // For the start-up benchmark: program start to the operator page loaded.
  std::printf("loaded_ms=%.1f\n", (g_get_monotonic_time() - started) / 1000.0);
  if (phase == "write")
    std::printf("wrote=%s\n", wtest::eval_json(view, "(localStorage.setItem('zd-restart-test', 'kept-42'), 'ok')").c_str());
  else
    std::printf("read=%s\n", wtest::eval_json(view, "localStorage.getItem('zd-restart-test')").c_str());
  std::fflush(stdout);
  gtk_widget_destroy(GTK_WIDGET(zshell::window_widget(app, "main")));
  // Give the web process time to hand its storage over before we exit.
  wtest::run_until([] { return false; }, 1500);
  return 0;
}

TEST(Restart, WebStorageOfTheLocalOriginSurvivesARestart) {
  gchar* dir = g_dir_make_tmp("zd-restart-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  auto run = [&](const char* phase) {
    std::string cmd = std::string("XDG_DATA_HOME='") + dir + "' XDG_CACHE_HOME='" + dir + "/cache' '" +
                      std::string(program_invocation_name) + "' --phase=" + phase;
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof buf, p)) out += buf;
      EXPECT_EQ(pclose(p), 0) << out;
    }
    return out;
  };
  const std::string first = run("write");
  EXPECT_NE(first.find("uri=zembra://localhost/zembra-delivery/index.html back=0"), std::string::npos) << first;
  EXPECT_NE(first.find("wrote=\"ok\""), std::string::npos) << first;
  const std::string second = run("read");
  EXPECT_NE(second.find("read=\"kept-42\""), std::string::npos) << second;
  g_free(dir);
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--phase=", 0) == 0) return run_phase(std::string(argv[i]).substr(8));
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // These windows keep their web storage in a folder of this run, never in
  // the user's own one.
  gchar* scratch = g_dir_make_tmp("zd-window-XXXXXX", nullptr);
  if (scratch == nullptr) {
    std::fprintf(stderr, "no temporary folder for the window's data\n");
    return 1;
  }
  g_scratch = scratch;
  g_free(scratch);
  g_app = wtest::start_app(test_settings(&zembra_test_assets, g_scratch + "/data", g_scratch + "/cache"));
  if (g_app == nullptr) return 1;
  const int rc = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(g_scratch, ignored);
  return rc;
}
