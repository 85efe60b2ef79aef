// The customer page in the real window: a customer link opens with the
// intro, the player takes the keyboard focus, and it plays a camera file
// (H.264/AAC MP4) from the fake Dropbox on loopback. The fakes pick their own ports and hand their origins
// over in ZEMBRA_TEST_HOSTS, as for the other tests of the real pages.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

#include "app_window_support.h"
#include "real_pages_main.h"

namespace {

wtest::Pages g_pages;

using wtest::wait_for_value;

WebKitWebView* open_customer_link() {
  WebKitWebView* view = wtest::open_main_window(g_pages.app, g_pages.ctx);
  EXPECT_TRUE(wtest::wait_for_operator_page(view));
  const std::string link = "zembra://localhost" + g_pages.fake["customer"].get<std::string>();
  webkit_web_view_load_uri(view, link.c_str());
  return view;
}

class CustomerPlayer : public ::testing::Test {
 protected:
  void TearDown() override { wtest::close_main_window(g_pages.app); }
};

const char* kIntro = "document.querySelector('#zqIntro')?.className ?? null";

TEST_F(CustomerPlayer, ACustomerLinkOpensWithTheIntroAndSkippingRevealsTheRows) {
  WebKitWebView* view = open_customer_link();
  ASSERT_TRUE(wait_for_value(view, "document.querySelectorAll('#rows .tile').length", "3"));
  // A fresh window has no flag for this link: the intro waits for the visitor.
  EXPECT_EQ(wtest::eval_json(view, kIntro), "\"\"");
  EXPECT_EQ(wtest::eval_json(view, "!!document.querySelector('#app').inert"), "true");
  wtest::eval_json(view, "(document.querySelector('#zqIsk').click(), 1)");
  EXPECT_TRUE(wait_for_value(view, kIntro, "null", 5000));
  EXPECT_EQ(wtest::eval_json(view, "!!document.querySelector('#app').inert"), "false");
  // The same link again in this window: no intro.
  webkit_web_view_reload(view);
  ASSERT_TRUE(wait_for_value(view, "document.querySelectorAll('#rows .tile').length", "3"));
  EXPECT_EQ(wtest::eval_json(view, kIntro), "null");
}

TEST_F(CustomerPlayer, ThePlayerPlaysACameraMp4FromTheFake) {
  WebKitWebView* view = open_customer_link();
  ASSERT_TRUE(wait_for_value(view, "document.querySelectorAll('#rows .tile').length", "3"));
  wtest::eval_json(view, "(document.querySelector('#zqIsk')?.click(), 1)");
  ASSERT_TRUE(wait_for_value(view, kIntro, "null", 5000));
  EXPECT_EQ(wtest::eval_json(view, "document.createElement('video').canPlayType('video/mp4; codecs=\"avc1.42E01E, mp4a.40.2\"')"),
            "\"probably\"");
  wtest::eval_json(view, "(document.querySelector('#rows [data-open=\"r0|0\"]').click(), 1)");
  ASSERT_TRUE(wait_for_value(view, "document.querySelector('#ov').classList.contains('show')", "true", 5000));
  // It plays with a picture: time moves on and the frame has a size; never the warning.
  EXPECT_TRUE(wait_for_value(view,
                             "(() => { const v = document.querySelector('#pvV'); if (!v) return document.querySelector('#pv .warn') ? 'warn' : 'none';"
                             " return v.currentTime > 0.2 && v.videoWidth === 64 && v.videoHeight === 36 && !v.paused ? 'plays' : 'waiting'; })()",
                             "\"plays\"", 20000));
  EXPECT_EQ(wtest::eval_json(view, "document.querySelector('#pv .dt').textContent.endsWith(' · 1 von 3')"), "true");
  wtest::save_snapshot(view, ZEMBRA_SOURCE_DIR "/test-artifacts/app-customer-player.png");
  // Escape closes the player and stops the video.
  wtest::eval_json(view, "(window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})), 1)");
  EXPECT_TRUE(wait_for_value(view, "document.querySelector('#ov').classList.contains('show') || !!document.querySelector('#pvV')", "false", 5000));
}

// A key pressed on the keyboard of the test display, with the window active:
// the event goes through X, GTK and WebKit as a visitor's would.
void press(const std::string& keys) {
  const std::string cmd = "xdotool search --onlyvisible --name '^Zembra Delivery$' windowactivate --sync key --clearmodifiers " + keys;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Where the page's focus is: in the player, or the data-open key of the focused element.
const char* kFocus =
    "document.querySelector('#ov').contains(document.activeElement) ? 'player'"
    " : document.activeElement?.getAttribute('data-open') ?? document.activeElement?.tagName ?? null";

TEST_F(CustomerPlayer, ThePlayerTakesTheFocusKeepsTabInsideAndGivesItBack) {
  WebKitWebView* view = open_customer_link();
  ASSERT_TRUE(wait_for_value(view, "document.querySelectorAll('#rows .tile').length", "3"));
  wtest::eval_json(view, "(document.querySelector('#zqIsk')?.click(), 1)");
  ASSERT_TRUE(wait_for_value(view, kIntro, "null", 5000));
  // The photo tile has the focus; Enter on the keyboard opens it.
  wtest::eval_json(view, "(document.querySelector('#rows [data-open=\"r0|1\"]').focus(), 1)");
  ASSERT_TRUE(wait_for_value(view, kFocus, "\"r0|1\"", 5000));
  press("Return");
  ASSERT_TRUE(wait_for_value(view, "document.querySelector('#ov').classList.contains('show')", "true", 5000));
  EXPECT_TRUE(wait_for_value(view, kFocus, "\"player\"", 5000));
  EXPECT_EQ(wtest::eval_json(view, "document.querySelector('#ov').getAttribute('aria-labelledby') === 'pvN' && document.querySelector('#pvN').textContent"),
            "\"Halle\"");
  // Tab and Shift+Tab never leave the player.
  for (int i = 0; i < 6; ++i) {
    press(i < 3 ? "Tab" : "shift+Tab");
    EXPECT_TRUE(wait_for_value(view, kFocus, "\"player\"", 2000)) << "Tab " << i;
  }
  press("Escape");
  EXPECT_TRUE(wait_for_value(view, "document.querySelector('#ov').classList.contains('show')", "false", 5000));
  EXPECT_TRUE(wait_for_value(view, kFocus, "\"r0|1\"", 5000));
}

}  // namespace

int main(int argc, char** argv) {
  wtest::PageTestRun run;
  run.seed = "player";
  run.data_prefix = "zd-player";
  return wtest::run_page_tests(argc, argv, run, &g_pages);
}
