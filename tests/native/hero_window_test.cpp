// The automatic title image in the real window: a delivery made on the real
// operator page of a project with an H.264 MP4 gets a title clip recorded by
// WebKitGTK, and the customer page in the same window plays it. The fakes pick
// their own ports and hand their origins over in ZEMBRA_TEST_HOSTS, as for the
// other tests of the real pages.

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

// ffprobe's view of a file behind an address: container, streams and sizes.
nlohmann::json probe_url(const std::string& url) {
  gchar* argv[] = {const_cast<gchar*>("ffprobe"), const_cast<gchar*>("-v"), const_cast<gchar*>("error"),
                   const_cast<gchar*>("-show_format"), const_cast<gchar*>("-show_streams"),
                   const_cast<gchar*>("-of"), const_cast<gchar*>("json"), const_cast<gchar*>(url.c_str()), nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  nlohmann::json j;
  if (g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, &error)) {
    j = nlohmann::json::parse(out ? out : "", nullptr, false);
    if (!g_spawn_check_wait_status(status, nullptr)) ADD_FAILURE() << "ffprobe: " << (err ? err : "");
  } else {
    ADD_FAILURE() << "cannot run ffprobe: " << error->message;
    g_error_free(error);
  }
  g_free(out);
  g_free(err);
  return j;
}

class HeroWindow : public ::testing::Test {
 protected:
  void TearDown() override { close_window(); }
};

const char* kScreen = "document.querySelector('#body')?.dataset.screen ?? null";

TEST_F(HeroWindow, ADeliveryOfAnMp4ProjectGetsARecordedClipThatTheCustomerPagePlays) {
  std::string error;
  ASSERT_TRUE(zembra_app::setup_main_window(g_app, g_ctx, &error)) << error;
  WebKitWebView* view = zshell::window_webview(g_app, "main");
  ASSERT_TRUE(wtest::wait_for_load(view, [](const std::string& u) { return wtest::ends_with(u, "/zembra-delivery/index.html"); }));
  ASSERT_TRUE(wait_for_value(view, kScreen, "\"setup\""));
  // The operator signs in through the (fake) Dropbox, as in the app.
  wtest::eval_json(view,
                   "(() => { const k = document.querySelector('#key'); k.value = 'zembratestkey01';"
                   " k.dispatchEvent(new Event('input', {bubbles: true}));"
                   " document.querySelector('#login').click(); return 1; })()");
  ASSERT_TRUE(wait_for_value(view, kScreen, "\"main\""));

  // This webview records MP4 (H.264), the first container the page asks for.
  EXPECT_EQ(wtest::eval_json(view, "clipMime()"), "\"video/mp4;codecs=avc1.42E01F\"");

  const std::string project = g_fake["project"].get<std::string>();
  const std::string name = project.substr(project.rfind('/') + 1);
  ASSERT_EQ(wtest::eval_json(view, "choose(" + nlohmann::json(project).dump() + ", " + nlohmann::json(name).dump() + ")", 20000),
            "true");
  wtest::eval_json(view, "(window.__said = [], window.__say = say, window.say = t => { window.__said.push(t); window.__say(t); }, 1)");
  wtest::eval_json(view, "(document.querySelector('#make').click(), 1)");
  ASSERT_TRUE(wait_for_value(view, "!!(document.querySelector('#lkT')?.dataset.url) && !RUN", "true", 120000))
      << wtest::eval_json(view, "document.querySelector('#pinfo').textContent");
  const std::string said = wtest::eval_json(view, "window.__said");
  EXPECT_NE(said.find("Titelbild wird hochgeladen"), std::string::npos) << said;
  EXPECT_EQ(said.find("Slideshow"), std::string::npos) << said;

  // The manifest's hero is a clip of the film at its own size, with a still.
  const nlohmann::json man =
      nlohmann::json::parse(wtest::eval_json(view, "readManifest(" + nlohmann::json(project).dump() + ")", 20000), nullptr, false);
  ASSERT_TRUE(man.is_object());
  const nlohmann::json hero = man["hero"];
  ASSERT_TRUE(hero.is_object()) << man.dump();
  const std::string key = g_fake["film"]["path_lower"].get<std::string>() + "|" + std::to_string(g_fake["film"]["size"].get<long>());
  EXPECT_EQ(hero["t"], "video");
  EXPECT_EQ(hero["c"], 2);
  EXPECT_EQ(hero["src"], key);
  EXPECT_EQ(hero["w"], 640);
  EXPECT_EQ(hero["h"], 360);
  const std::string clip = hero["p"].get<std::string>();
  const std::string still = hero["poster"].get<std::string>();
  EXPECT_NE(clip.find("/titel-"), std::string::npos) << clip;
  EXPECT_NE(clip.find(".mp4?"), std::string::npos) << clip;

  // The clip's bytes, as the customer loads them: a silent H.264 MP4 of 640 × 360.
  const nlohmann::json c = probe_url(clip);
  ASSERT_TRUE(c.is_object() && c.contains("streams")) << c.dump();
  ASSERT_EQ(c["streams"].size(), 1u) << c.dump();
  EXPECT_EQ(c["streams"][0]["codec_type"], "video");
  EXPECT_EQ(c["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(c["streams"][0]["width"], 640);
  EXPECT_EQ(c["streams"][0]["height"], 360);
  EXPECT_NE(c["format"]["format_name"].get<std::string>().find("mp4"), std::string::npos);
  EXPECT_GE(std::stol(c["format"]["size"].get<std::string>()), 20000);
  const nlohmann::json s = probe_url(still);
  ASSERT_TRUE(s.is_object() && s.contains("streams")) << s.dump();
  EXPECT_EQ(s["streams"][0]["codec_name"], "mjpeg");
  EXPECT_EQ(s["streams"][0]["width"], 640);

  // The customer page of that delivery, in the same window, plays the clip in its title area.
  const std::string link = nlohmann::json::parse(wtest::eval_json(view, "document.querySelector('#lkT').dataset.url"));
  const std::string local = "zembra://localhost/zembra-delivery/kunde.html" + link.substr(link.find('?'));
  webkit_web_view_load_uri(view, local.c_str());
  ASSERT_TRUE(wait_for_value(view, "document.querySelectorAll('#rows .tile').length > 0", "true"));
  wtest::eval_json(view, "(document.querySelector('#zqIsk')?.click(), 1)");
  EXPECT_TRUE(wait_for_value(view,
                             "(() => { const v = document.querySelector('#hero video'); if (!v) return 'none';"
                             " return v.src === " + nlohmann::json(clip).dump() +
                                 " && v.currentTime > 0.2 && !v.paused && v.videoWidth === 640 && v.classList.contains('on')"
                                 " ? 'plays' : 'waiting'; })()",
                             "\"plays\"", 30000));
  wtest::save_snapshot(view, ZEMBRA_SOURCE_DIR "/test-artifacts/app-customer-hero.png");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // A fresh data folder each run: the pages must not meet an earlier run's tokens.
  gchar* data = g_dir_make_tmp("zd-hero-XXXXXX", nullptr);
  if (data == nullptr) {
    std::fprintf(stderr, "no temporary folder for the window's data\n");
    return 1;
  }
  gchar* argv_fake[] = {const_cast<gchar*>("node"),
                        const_cast<gchar*>(ZEMBRA_SOURCE_DIR "/tests/native/hero_window_fakes.mjs"), nullptr};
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
  const std::optional<std::string> line = read_line(out_fd, 120000);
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
