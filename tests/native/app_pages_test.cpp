// The real operator and customer pages in the real window, with the
// program's own configuration and navigation policy, talking to the fake
// Dropbox of tests/app on loopback. The fakes pick their own ports; this
// build's hosts (native and the pages' hosts.js) come from the origins they
// report, handed over in ZEMBRA_TEST_HOSTS.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app_window_support.h"
#include "loopback_http.h"
#include "main/hosts.h"
#include "real_pages_main.h"
#include "shell/local_origin.h"
#include "test_hosts.h"

extern const zshell::AssetTable zembra_dist_assets;

namespace {

wtest::Pages g_pages;
nlohmann::json& g_fake = g_pages.fake;  // what the fake services reported when ready
std::vector<std::string> g_opened;

WebKitWebView* open_window() { return wtest::open_main_window(g_pages.app, g_pages.ctx); }

class AppPages : public ::testing::Test {
 protected:
  void SetUp() override { g_opened.clear(); }
  void TearDown() override { wtest::close_main_window(g_pages.app); }
};

}  // namespace

using wtest::kScreen;
using wtest::sign_in;
using wtest::wait_for_value;

// The customer passes the intro, which holds everything behind it, and brings
// the first photo into view; its preview then loads from the fake's direct
// host. How far down that photo sits depends on the window's size, so it is
// scrolled to rather than expected close enough to the top to load unasked.
void first_photo_loads(WebKitWebView* view) {
  const std::string rows_held = "document.querySelector('#rows')?.closest('[inert]') ?? null";
  ASSERT_TRUE(wait_for_value(view, "!!document.querySelector('#zqIntro') && !!(" + rows_held + ")", "true"));
  wtest::eval_json(view, "(document.querySelector('#zqIsk').click(), 1)");
  ASSERT_TRUE(wait_for_value(view, rows_held, "null"));
  wtest::eval_json(view, "(document.querySelector('[data-open=\"r1|0\"]').scrollIntoView({block: 'center'}), 1)");
  EXPECT_TRUE(wait_for_value(view, "!!document.querySelector('[data-open=\"r1|0\"] img.on')", "true"));
}

TEST_F(AppPages, SignInThroughDropboxEndsConnectedOnTheMainScreen) {
  WebKitWebView* view = open_window();
  ASSERT_TRUE(wtest::wait_for_operator_page(view));
  ASSERT_TRUE(wait_for_value(view, kScreen, "\"setup\""));
  EXPECT_FALSE(webkit_web_view_can_go_back(view));
  sign_in(view);
  ASSERT_TRUE(wait_for_value(view, kScreen, "\"main\""));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)).rfind("zembra://localhost/zembra-delivery/index.html", 0), 0u);
  EXPECT_EQ(wtest::eval_json(view, "document.querySelector('#dbxT').textContent"),
            "\"Dropbox verbunden · " + g_fake["email"].get<std::string>() + "\"");
  // The sign-in never left the window for the system browser.
  EXPECT_TRUE(g_opened.empty());
  wtest::save_snapshot(view, ZEMBRA_SOURCE_DIR "/test-artifacts/app-operator-main.png");
}

TEST_F(AppPages, CustomerLinkOpensTheDeliveryWithRowsDownloadsAndArchive) {
  WebKitWebView* view = open_window();
  ASSERT_TRUE(wtest::wait_for_operator_page(view));
  const std::string link = "zembra://localhost" + g_fake["customer"].get<std::string>();
  webkit_web_view_load_uri(view, link.c_str());
  ASSERT_TRUE(wait_for_value(view, "document.querySelectorAll('#rows .tile').length", "25"));
  EXPECT_EQ(wtest::eval_json(view, "document.querySelector('#alles a.btn')?.getAttribute('href')"),
            nlohmann::json(g_fake["zip"].get<std::string>()).dump());
  first_photo_loads(view);
  EXPECT_EQ(wtest::eval_json(view, "document.body.innerText.includes('Imagefilm 2025')"), "true");
  wtest::save_snapshot(view, ZEMBRA_SOURCE_DIR "/test-artifacts/app-customer.png");
}

TEST_F(AppPages, ADeliveryMadeInTheWindowOpensAsTheCustomerPage) {
  WebKitWebView* view = open_window();
  ASSERT_TRUE(wtest::wait_for_operator_page(view));
  ASSERT_TRUE(wtest::run_until([&] { return wtest::eval_json(view, kScreen, 2000) != "null"; }, 20000));
  if (wtest::eval_json(view, kScreen) == "\"setup\"") sign_in(view);
  ASSERT_TRUE(wait_for_value(view, kScreen, "\"main\""));

  // Pick the project in the folder dialog and deliver it.
  wtest::eval_json(view, "(browse(" + nlohmann::json(g_fake["project"].get<std::string>()).dump() + "), 1)");
  ASSERT_TRUE(wait_for_value(view, "document.querySelector('#dlg').classList.contains('open') && !!dCur", "true"));
  wtest::eval_json(view, "(document.querySelector('#dPick').click(), 1)");
  ASSERT_TRUE(wait_for_value(view, "!!document.querySelector('#make') && !document.querySelector('#make').disabled", "true"));
  wtest::eval_json(view, "(document.querySelector('#make').click(), 1)");
  ASSERT_TRUE(wait_for_value(view, "!!(document.querySelector('#lkT')?.dataset.url) && !RUN", "true", 60000));
  const std::string link = nlohmann::json::parse(wtest::eval_json(view, "document.querySelector('#lkT').dataset.url"));

  // Inside the app the link is built on the portal's customer page, never on
  // the local origin that only this computer can open.
  const std::string portal_page = g_fake["hosts"]["PORTAL"].get<std::string>() + "/zembra-delivery/kunde.html?d=";
  ASSERT_EQ(link.rfind(portal_page, 0), 0u) << link;

  // The history lists the new delivery at the top, with its four actions.
  EXPECT_TRUE(wait_for_value(view, "document.querySelector('#hist .h b')?.textContent === document.querySelector('#fT').value.trim()", "true"));
  EXPECT_EQ(wtest::eval_json(view, "[...document.querySelector('#hist .h .hb').querySelectorAll('button')].map(b => b.textContent).join('|')"),
            "\"Link|Bearbeiten|Aktualisieren|×\"");
  EXPECT_EQ(wtest::eval_json(view, "document.querySelector('#hist .h .hb em').textContent.startsWith('bis ')"), "true");

  // "E-Mail" hands its mailto address to the system's mail program; the
  // operator page stays, with its link box.
  ASSERT_TRUE(g_opened.empty());
  wtest::eval_json(view, "(document.querySelector('#aM').click(), 1)");
  ASSERT_TRUE(wtest::run_until([] { return !g_opened.empty(); }));
  EXPECT_EQ(g_opened.size(), 1u);
  EXPECT_EQ(g_opened[0].rfind("mailto:?subject=", 0), 0u) << g_opened[0];
  EXPECT_NE(g_opened[0].find("body="), std::string::npos) << g_opened[0];
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)).rfind("zembra://localhost/zembra-delivery/index.html", 0), 0u);
  EXPECT_EQ(wtest::eval_json(view, "document.querySelector('#lkT')?.dataset.url"), nlohmann::json(link).dump());
  g_opened.clear();

  // The same page and payload, served locally, shows what the customer gets.
  const std::string local = "zembra://localhost/zembra-delivery/kunde.html" + link.substr(link.find('?'));
  webkit_web_view_load_uri(view, local.c_str());
  ASSERT_TRUE(wait_for_value(view, "document.querySelectorAll('#rows .tile').length", "25"));
  EXPECT_EQ(wtest::eval_json(view, "[...document.querySelectorAll('#rows h2, #rows h3')].length > 0"), "true");
  first_photo_loads(view);
  EXPECT_TRUE(g_opened.empty());
}

// The sign-in page may lead the window only to our pages and the allowed
// hosts. Its redirect to a data: address does not take the window: the
// operator page stays, with its state and the sign-in's verifier. WebKit's
// web process ends on a redirect to a file: address; the window then shows
// the operator page again, with the verifier, rather than staying empty.
// The sign-in host is a loopback server of the host that the test build
// names for Dropbox's web pages.
TEST_F(AppPages, ASignInRedirectOutOfTheAllowedHostsLeavesTheOperatorPageInTheWindow) {
  ltest::Server sign_in_host([](const ltest::Request& r) {
    if (r.target == "/oauth2/to-data")
      return ltest::http_reply(302, "", "Location: data:text/html,<title>fremd</title><p>Bitte%20Passwort%20eingeben\r\n");
    if (r.target == "/oauth2/to-file") return ltest::http_reply(302, "", "Location: file:///etc/hostname\r\n");
    return ltest::http_reply(404, "");
  });
  const std::string dropbox_web = g_fake["hosts"]["DBX_WEB"].get<std::string>();
  const std::string origin = dropbox_web.substr(0, dropbox_web.rfind(':')) + ":" + std::to_string(sign_in_host.port());
  ASSERT_EQ(origin, sign_in_host.origin());
  struct Case {
    std::string path;
    bool same_document;  // the page's script state too, not only its storage
  } cases[] = {{"/oauth2/to-data", true}, {"/oauth2/to-file", false}};
  for (const Case& c : cases) {
    WebKitWebView* view = open_window();
    ASSERT_TRUE(wtest::wait_for_operator_page(view));
    ASSERT_TRUE(wait_for_value(view, kScreen, "\"setup\""));
    const std::string operator_page(webkit_web_view_get_uri(view));
    ASSERT_EQ(wtest::eval_json(view, "(window.__kept = 'stand', sessionStorage.setItem('kept', 'verifier'), 1)"), "1");
    // Every document the view commits from here on.
    std::vector<std::string> committed;
    const gulong watch = g_signal_connect(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
          if (event == WEBKIT_LOAD_COMMITTED) static_cast<std::vector<std::string>*>(data)->push_back(webkit_web_view_get_uri(v));
        }),
        &committed);
    wtest::eval_json(view, "(location.assign(" + nlohmann::json(origin + c.path).dump() + "), 1)");
    // The loop turns while waiting: the navigation goes on only through it.
    ASSERT_TRUE(wtest::run_until([&] {
      const std::vector<ltest::Request> got = sign_in_host.requests();
      return std::any_of(got.begin(), got.end(), [&](const ltest::Request& r) { return r.target == c.path; });
    })) << c.path;
    // WebKit puts a document in place of ours before it fails such a
    // redirect; done once the operator page is the window's document again
    // and nothing loads any more.
    EXPECT_TRUE(wtest::run_until(
        [&] { return !webkit_web_view_is_loading(view) && !committed.empty() && committed.back() == operator_page; },
        20000))
        << c.path << " " << (webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "(none)");
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), operator_page) << c.path;
    EXPECT_TRUE(wait_for_value(view, kScreen, "\"setup\"")) << c.path;
    EXPECT_EQ(wtest::eval_json(view, "[sessionStorage.getItem('kept'), document.title]"),
              nlohmann::json::array({"verifier", "Zembra Delivery"}).dump())
        << c.path;
    if (c.same_document) EXPECT_EQ(wtest::eval_json(view, "window.__kept"), "\"stand\"") << c.path;
    for (const std::string& uri : committed)
      EXPECT_TRUE(uri.rfind("http://", 0) == 0 || uri.rfind("zembra://", 0) == 0) << c.path << " committed " << uri;
    EXPECT_TRUE(g_opened.empty()) << c.path;
    g_signal_handler_disconnect(view, watch);
    wtest::close_main_window(g_pages.app);
  }
}

// Nor can the sign-in page put a document of its own making in the window,
// where no address bar would tell it from ours: its move to a blob: or data:
// address is refused and it stays as it was.
TEST_F(AppPages, TheSignInPageCannotShowADocumentOfItsOwnMakingInTheWindow) {
  for (const std::string make : {"URL.createObjectURL(new Blob(['<title>fremd</title>'], {type: 'text/html'}))",
                                 "'data:text/html,<title>fremd</title>'"}) {
    ltest::Server sign_in_host([&](const ltest::Request&) {
      return ltest::http_reply(200,
                               "<!doctype html><title>anmeldung</title><script>"
                               "addEventListener('load', () => setTimeout(() => { location.href = " + make + "; }, 50));"
                               "</script>",
                               "Content-Type: text/html\r\n");
    });
    WebKitWebView* view = open_window();
    ASSERT_TRUE(wtest::wait_for_operator_page(view));
    struct Loads {
      std::vector<std::string> committed;
      int finished = 0;
    } loads;
    const gulong watch = g_signal_connect(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
          auto* seen = static_cast<Loads*>(data);
          if (event == WEBKIT_LOAD_COMMITTED) seen->committed.push_back(webkit_web_view_get_uri(v));
          if (event == WEBKIT_LOAD_FINISHED) ++seen->finished;
        }),
        &loads);
    const std::string sign_in_page = sign_in_host.origin() + "/oauth2/authorize";
    wtest::eval_json(view, "(location.assign(" + nlohmann::json(sign_in_page).dump() + "), 1)");
    // Two loads end: the sign-in page's, then its move's, taken or refused.
    EXPECT_TRUE(wtest::run_until([&] { return loads.finished >= 2 && !webkit_web_view_is_loading(view); }, 20000))
        << make << " " << loads.finished;
    EXPECT_EQ(loads.committed, std::vector<std::string>{sign_in_page}) << make;
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), sign_in_page) << make;
    EXPECT_EQ(wtest::eval_json(view, "document.title"), "\"anmeldung\"") << make;
    g_signal_handler_disconnect(view, watch);
    wtest::close_main_window(g_pages.app);
  }
}

// The history entry's four actions stay on one line in WebKit too, with its
// own fonts: the page's frame (which the desktop layer makes fill the window)
// is narrowed step by step so that the third card takes every width it can
// have, down to a phone's.
TEST_F(AppPages, HistoryActionsStayOnOneLineInTheWindow) {
  WebKitWebView* view = open_window();
  ASSERT_TRUE(wtest::wait_for_operator_page(view));
  ASSERT_TRUE(wtest::run_until([&] { return wtest::eval_json(view, kScreen, 2000) != "null"; }, 20000));
  if (wtest::eval_json(view, kScreen) == "\"setup\"") sign_in(view);
  ASSERT_TRUE(wait_for_value(view, kScreen, "\"main\""));
  ASSERT_TRUE(wait_for_value(view, "SYNC", "false"));
  wtest::eval_json(view,
                   "(S.hist.push({ path: '/Fenster/Lang', name: 'Lang', url: 'https://k.example/?d=a', size: 2000, at: '2026-10-24',"
                   " u: '2026-10-24T09:00:00.000Z', t: 'Ein sehr langer Titel einer Lieferung', c: 'ACME GMBH', o: 'Köln', x: '2099-12-31' }),"
                   " hist(), 1)");
  const std::string check =
      "(() => { const bad = [];"
      " for (const w of [1360, 1200, 1100, 1000, 900, 800, 700, 600, 500, 400, 360]) {"
      "  document.querySelector('.win').style.setProperty('width', w + 'px', 'important');"
      "  for (const h of document.querySelectorAll('#hist .h')) {"
      "   const row = h.getBoundingClientRect();"
      "   const bs = [...h.querySelectorAll('.hb button')].map(b => b.getBoundingClientRect());"
      "   const em = h.querySelector('.hb em');"
      "   if (bs.length !== 4) bad.push(w + ': ' + bs.length + ' buttons');"
      "   if (bs.some(b => Math.abs(b.top - bs[0].top) >= 1)) bad.push(w + ': the actions wrap');"
      "   if (bs.some(b => b.left < row.left - 0.5 || b.right > row.right + 0.5)) bad.push(w + ': an action sticks out');"
      "   if (em.scrollWidth > em.clientWidth) bad.push(w + ': the validity text is cut');"
      "  } }"
      " document.querySelector('.win').style.removeProperty('width');"
      " return bad.join('; '); })()";
  EXPECT_EQ(wtest::eval_json(view, check), "\"\"");
}

// The test build serves the pages' hosts file made from the fakes' origins,
// and every other file of the frontend exactly as the program embeds it.
TEST_F(AppPages, PagesReachTheFakesThroughTheServedHostsFile) {
  std::size_t files = 0;
  for (std::size_t i = 0; i < zembra_dist_assets.slot_count; ++i) {
    const char* key = zembra_dist_assets.slots[i].key;
    if (key == nullptr || std::string(key) == zembra_test::kHostsFileKey) continue;
    ++files;
    const auto served = zshell::asset_bytes(*g_pages.assets, key);
    ASSERT_TRUE(served.has_value()) << key;
    EXPECT_EQ(*served, zshell::asset_bytes(zembra_dist_assets, key).value_or("")) << key;
  }
  EXPECT_GT(files, 3u);

  // In the window, both pages see the origins the fakes reported.
  std::string names = "[";
  for (const std::string& name : zembra_test::page_host_names()) names += name + ",";
  names.back() = ']';
  nlohmann::json want = nlohmann::json::array();
  for (const std::string& name : zembra_test::page_host_names()) want.push_back(g_fake["hosts"][name]);
  WebKitWebView* view = open_window();
  ASSERT_TRUE(wtest::wait_for_operator_page(view));
  EXPECT_EQ(wtest::eval_json(view, names), want.dump());
  webkit_web_view_load_uri(view, "zembra://localhost/zembra-delivery/kunde.html");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/kunde.html"); }));
  EXPECT_EQ(wtest::eval_json(view, "[DBX_WEB, DBX_DIRECT]"),
            nlohmann::json::array({g_fake["hosts"]["DBX_WEB"], g_fake["hosts"]["DBX_DIRECT"]}).dump());
  // The native side reads the same origins.
  EXPECT_EQ(zembra_app::portal_origin(), g_fake["hosts"]["PORTAL"].get<std::string>());
  EXPECT_EQ(zembra_app::maker_site(), g_fake["hosts"]["MAKER"].get<std::string>());
  EXPECT_EQ(zembra_app::tool_release_base(), g_fake["hosts"]["RELEASES"].get<std::string>());
}

int main(int argc, char** argv) {
  wtest::PageTestRun run;
  run.seed = "delivery";
  run.data_prefix = "zd-pages";
  run.opener = [](const std::string& url) { g_opened.push_back(url); };
  return wtest::run_page_tests(argc, argv, run, &g_pages);
}
