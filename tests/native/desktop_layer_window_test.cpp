// The desktop layer script on the program's real pages in the real window:
// the shipped frontend, hosts and window settings, with the opener and the
// program's command slot recorded. Needs an X display.

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app_window_support.h"
#include "main/app_config.h"
#include "main/hosts.h"
#include "platform/folders.h"

namespace {

// Set in main; every test opens and closes the main window of this one app.
zshell::App* g_app = nullptr;
// The program's real context, built once in main; it supplies the app settings and is used to open
// the main window.
zembra_app::AppContext g_ctx;
std::vector<std::string> g_opened;    // what the opener was handed
std::vector<nlohmann::json> g_fetch;  // the arguments of every "vl_fetch" call

// What the portal stand-in answers every forwarded request with.
const char* kPortalReply = R"({"status":201,"headers":{"content-type":"text/plain","x-from":"portal"},"body":"aGFsbG8="})";

const char* kOperator = "/zembra-delivery/index.html";
const char* kCustomer = "zembra://localhost/zembra-delivery/kunde.html";

// A failed wait for the operator page is recorded as a test failure, but the view is still
// returned.
WebKitWebView* open_operator() {
  WebKitWebView* view = wtest::open_main_window(g_app, g_ctx);
  EXPECT_TRUE(wtest::wait_for_operator_page(view));
  return view;
}

class DesktopLayerWindow : public ::testing::Test {
 protected:
  // Both records are cleared so each test counts only the opener and vl_fetch calls it causes
  // itself.
  void SetUp() override {
    g_opened.clear();
    g_fetch.clear();
  }
  void TearDown() override { wtest::close_main_window(g_app); }
};

}  // namespace

TEST_F(DesktopLayerWindow, OperatorPageFillsTheWindowWithLinuxWords) {
  WebKitWebView* view = open_operator();
  // __zembraWin equal to 1 shows the desktop layer script ran on this page.
  EXPECT_EQ(wtest::eval_json(view, "window.__zembraWin"), "1");
  EXPECT_EQ(wtest::eval_json(view, "getComputedStyle(document.querySelector('.back')).display"), "\"none\"");
  EXPECT_EQ(wtest::eval_json(view, "getComputedStyle(document.querySelector('.tb .l')).display"), "\"none\"");
  // The mock window becomes a flex column with no rounded corner and no shadow, as wide as the
  // window.
  EXPECT_EQ(wtest::eval_json(view, "(s => [s.display, s.flexDirection, s.borderTopLeftRadius, s.boxShadow])"
                                   "(getComputedStyle(document.querySelector('.win')))"),
            R"(["flex","column","0px","none"])");
  // The mock window is as wide as the window itself.
  EXPECT_EQ(wtest::eval_json(view, "Math.abs(document.querySelector('.win').getBoundingClientRect().width"
                                   " - document.documentElement.clientWidth) < 1"),
            "true");
  EXPECT_EQ(wtest::eval_json(view, "getComputedStyle(document.body).backgroundColor"), "\"rgb(28, 28, 30)\"");
  // The footer's first span names the version and Linux, and no "· Web" text is left anywhere on
  // the page.
  EXPECT_EQ(wtest::eval_json(view, "[...document.querySelectorAll('.ft span')].map(s => s.textContent)[0]"),
            "\"Version 1.0.0 \u00b7 Linux\"");
  EXPECT_EQ(wtest::eval_json(view, "document.body.innerText.includes('\u00b7 Web')"), "false");
  ASSERT_TRUE(wtest::save_snapshot(view, ZEMBRA_SOURCE_DIR "/test-artifacts/desktop-operator.png"));
  EXPECT_TRUE(g_opened.empty());
}

TEST_F(DesktopLayerWindow, OutsideLinksAndTheLogoReachTheOpenerAndTheWindowStays) {
  WebKitWebView* view = open_operator();
  // A link added at runtime and clicked goes to the opener instead of being navigated to, which
  // the URI check at the end confirms.
  wtest::eval_json(view, "(() => { const a = document.createElement('a'); a.href = 'https://example.org/out?q=1';"
                         " a.textContent = 'raus'; document.querySelector('.ft').append(a); a.click(); return 1; })()");
  ASSERT_TRUE(wtest::run_until([] { return g_opened.size() == 1; }));
  // window.open returns null, and its URL reaches the opener as the second entry.
  EXPECT_EQ(wtest::eval_json(view, "window.open('https://example.org/win')"), "null");
  ASSERT_TRUE(wtest::run_until([] { return g_opened.size() == 2; }));
  // Clicking the logo image passes the maker site to the opener as the third entry.
  wtest::eval_json(view, "(document.querySelector('.zql img').click(), 1)");
  ASSERT_TRUE(wtest::run_until([] { return g_opened.size() == 3; }));
  EXPECT_EQ(g_opened, (std::vector<std::string>{"https://example.org/out?q=1", "https://example.org/win",
                                                 zembra_app::maker_site()}));
  EXPECT_STREQ(webkit_web_view_get_uri(view), (std::string("zembra://localhost") + kOperator).c_str());
}

TEST_F(DesktopLayerWindow, PortalRequestsGoToVlFetchWithTheProgramsPortalOrigin) {
  WebKitWebView* view = open_operator();
  // A relative fetch goes through vl_fetch. The URL is joined to the portal origin and loses its
  // fragment, the method is upper-cased and header names lower-cased. The page gets a Response
  // built from kPortalReply's status, headers and body.
  EXPECT_EQ(wtest::eval_json(view, "fetch('/api/ping?x=1#top', {method: 'post', body: 'hi', headers: {'X-A': '1'}})"
                                   ".then(async r => [r.status, r.headers.get('x-from'), await r.text()])"),
            R"([201,"portal","hallo"])");
  ASSERT_EQ(g_fetch.size(), 1u);
  EXPECT_EQ(g_fetch[0]["url"], zembra_app::portal_origin() + "/api/ping?x=1");
  EXPECT_EQ(g_fetch[0]["method"], "POST");
  EXPECT_EQ(g_fetch[0]["body"], "hi");
  EXPECT_EQ(g_fetch[0]["headers"], nlohmann::json({{"x-a", "1"}}));
}

TEST_F(DesktopLayerWindow, CustomerPageGetsTheSpinningLogo) {
  WebKitWebView* view = open_operator();
  webkit_web_view_load_uri(view, kCustomer);
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return u == kCustomer; }));
  EXPECT_EQ(wtest::eval_json(view, "window.__zembraWin"), "1");
  // The header's word logo is a wide data image near the top: it is wrapped
  // with the embedded mark.
  ASSERT_TRUE(wtest::wait_for_value(view, "document.querySelector('#top .zql .flip img.face.mark')?.getAttribute('src') ?? null",
                                    "\"/assets/logo-mark-white.png\"", 10000));
  EXPECT_EQ(wtest::eval_json(view, "document.querySelector('#top .zql .flip img.face.word')?.src.startsWith('data:image')"),
            "true");
  EXPECT_EQ(wtest::eval_json(view, "getComputedStyle(document.body).backgroundColor"), "\"rgb(28, 28, 30)\"");
  ASSERT_TRUE(wtest::save_snapshot(view, ZEMBRA_SOURCE_DIR "/test-artifacts/desktop-customer.png"));
  // Clicking the word logo hands only the maker site to the opener and leaves the customer page
  // loaded.
  wtest::eval_json(view, "(document.querySelector('#top .zql img.face.word').click(), 1)");
  ASSERT_TRUE(wtest::run_until([] { return !g_opened.empty(); }));
  EXPECT_EQ(g_opened, std::vector<std::string>{zembra_app::maker_site()});
  EXPECT_STREQ(webkit_web_view_get_uri(view), kCustomer);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests returns before any temporary folder or app is created.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // A data folder of this run only, so no earlier run's web storage changes
  // what the pages show.
  gchar* data = g_dir_make_tmp("zd-layer-XXXXXX", nullptr);
  // Both variables are set before build_context and the webview folder calls below.
  g_setenv("XDG_DATA_HOME", data, TRUE);
  g_setenv("XDG_CACHE_HOME", (std::string(data) + "/cache").c_str(), TRUE);

  g_ctx = zembra_app::build_context();
  zshell::AppSettings s;
  s.assets = g_ctx.assets;
  s.permissions = g_ctx.permissions;
  s.data_dir = zplatform::webview_data_dir(g_ctx.identifier);
  s.cache_dir = zplatform::webview_cache_dir(g_ctx.identifier);
  s.opener = [](const std::string& url) {
    g_opened.push_back(url);
    return zplatform::Status{};
  };
  // vl_fetch is the only program command; each call's arguments are recorded and answered with the
  // same kPortalReply, whatever was asked.
  s.program_commands = {"vl_fetch"};
  s.commands = [](zshell::App*, const zshell::CommandCall& call, zshell::Responder respond) {
    g_fetch.push_back(nlohmann::json::parse(call.args_json));
    respond(std::string(kPortalReply));
  };
  g_app = wtest::start_app(s);
  if (g_app == nullptr) return 1;
  const int rc = RUN_ALL_TESTS();
  // The temp folder is removed whatever the result; errors are ignored so clean-up cannot change
  // the exit code.
  std::error_code ignored;
  std::filesystem::remove_all(data, ignored);
  g_free(data);
  return rc;
}
