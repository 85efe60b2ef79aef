// The customer page in the real window: a customer link opens with the
// intro, and the player plays a camera file (H.264/AAC MP4) from the fake
// Dropbox on loopback. The fakes pick their own ports and hand their origins
// over in ZEMBRA_TEST_HOSTS, as for the other tests of the real pages.

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "main/app_config.h"
#include "main/main_window.h"
#include "test_hosts.h"
#include "window_test_support.h"

namespace {

zshell::App* g_app = nullptr;
zembra_app::AppContext g_ctx;
nlohmann::json g_fake;  // what the fakes reported when ready

WebKitWebView* open_customer_link() {
  std::string error;
  EXPECT_TRUE(zembra_app::setup_main_window(g_app, g_ctx, &error)) << error;
  WebKitWebView* view = zshell::window_webview(g_app, "main");
  EXPECT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/zembra-delivery/index.html"); }));
  const std::string link = "zembra://localhost" + g_fake["customer"].get<std::string>();
  webkit_web_view_load_uri(view, link.c_str());
  return view;
}

void close_window() {
  if (GtkWindow* w = zshell::window_widget(g_app, "main")) gtk_widget_destroy(GTK_WIDGET(w));
  wtest::run_until([] { return !zshell::has_window(g_app, "main"); });
}

// Polls a page expression until it gives `want` (as JSON text).
bool wait_for_value(WebKitWebView* view, const std::string& js, const std::string& want, int timeout_ms = 20000) {
  std::string last;
  const bool ok = wtest::run_until(
      [&] {
        last = wtest::eval_json(view, js, 2000);
        return last == want;
      },
      timeout_ms);
  if (!ok) ADD_FAILURE() << js << " gave " << last << ", wanted " << want;
  return ok;
}

std::optional<std::string> read_line(int fd, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c;
    if (read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

class CustomerPlayer : public ::testing::Test {
 protected:
  void TearDown() override { close_window(); }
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

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  gchar* data = g_dir_make_tmp("zd-player-XXXXXX", nullptr);
  if (data == nullptr) {
    std::fprintf(stderr, "no temporary folder for the window's data\n");
    return 1;
  }
  gchar* argv_fake[] = {const_cast<gchar*>("node"),
                        const_cast<gchar*>(ZEMBRA_SOURCE_DIR "/tests/native/customer_player_fakes.mjs"), nullptr};
  GPid pid = 0;
  int in_fd = -1, out_fd = -1;
  GError* error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
  if (!g_spawn_async_with_pipes(nullptr, argv_fake, nullptr, flags, nullptr, nullptr, &pid, &in_fd, &out_fd, nullptr,
                                &error)) {
    std::fprintf(stderr, "cannot start the fakes: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  auto stop_fakes = [&] {
    close(in_fd);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  };
  const std::optional<std::string> line = read_line(out_fd, 60000);
  g_fake = nlohmann::json::parse(line.value_or(""), nullptr, false);
  if (!g_fake.is_object() || !g_fake.value("ready", false) || !g_fake.contains("hosts")) {
    std::fprintf(stderr, "the fakes did not start: %s\n", line ? line->c_str() : "(no answer in time)");
    stop_fakes();
    return 1;
  }
  g_setenv(zembra_test::kHostsVariable, g_fake["hosts"].dump().c_str(), TRUE);

  g_ctx = zembra_app::build_context();
  zshell::AppSettings s;
  s.assets = &zembra_test::assets_with_test_hosts(*g_ctx.assets);
  s.permissions = g_ctx.permissions;
  s.data_dir = std::string(data) + "/data";
  s.cache_dir = std::string(data) + "/cache";
  s.opener = [](const std::string&) {};
  std::string why;
  if (!zshell::build_app(s, &g_app, &why)) {
    std::fprintf(stderr, "no display for the window tests: %s\n", why.c_str());
    stop_fakes();
    return 1;
  }
  const int rc = RUN_ALL_TESTS();
  stop_fakes();
  std::error_code ignored;
  std::filesystem::remove_all(data, ignored);
  g_free(data);
  return rc;
}
