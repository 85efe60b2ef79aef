// The automatic title image in the real window: a delivery made on the real
// operator page of a project with an H.264 MP4 gets a title clip recorded by
// WebKitGTK, and the customer page in the same window plays it. The fakes pick
// their own ports and hand their origins over in ZEMBRA_TEST_HOSTS, as for the
// other tests of the real pages.

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <string>

#include "app_window_support.h"
#include "real_pages_main.h"

namespace {

wtest::Pages g_pages;
nlohmann::json& g_fake = g_pages.fake;  // what the fakes reported when ready

using wtest::kScreen;
using wtest::wait_for_value;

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
  void TearDown() override { wtest::close_main_window(g_pages.app); }
};

TEST_F(HeroWindow, ADeliveryOfAnMp4ProjectGetsARecordedClipThatTheCustomerPagePlays) {
  WebKitWebView* view = wtest::open_main_window(g_pages.app, g_pages.ctx);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(wtest::wait_for_operator_page(view));
  ASSERT_TRUE(wait_for_value(view, kScreen, "\"setup\""));
  // The operator signs in through the (fake) Dropbox, as in the app.
  wtest::sign_in(view);
  ASSERT_TRUE(wait_for_value(view, kScreen, "\"main\""));

  // This webview records MP4 (H.264), the first container the page asks for.
  EXPECT_EQ(wtest::eval_json(view, "clipMime()"), "\"video/mp4;codecs=avc1.42E01F\"");

  const std::string project = g_fake["project"].get<std::string>();
  const std::string name = project.substr(project.rfind('/') + 1);
  ASSERT_EQ(wtest::eval_json(view, "choose(" + nlohmann::json(project).dump() + ", " + nlohmann::json(name).dump() + ")", 20000),
            "true");
  wtest::eval_json(view, "(window.__said = [], window.__say = say, window.say = t => { window.__said.push(t); window.__say(t); }, 1)");
  // Why a clip failed goes only to the console; kept for the failure message.
  wtest::eval_json(view, "(window.__warned = [], window.__warn = console.warn,"
                         " console.warn = (...a) => { window.__warned.push(a.map(String).join(' ')); window.__warn(...a); }, 1)");
  wtest::eval_json(view, "(document.querySelector('#make').click(), 1)");
  ASSERT_TRUE(wait_for_value(view, "!!(document.querySelector('#lkT')?.dataset.url) && !RUN", "true", 120000))
      << wtest::eval_json(view, "document.querySelector('#pinfo').textContent");
  const std::string said = wtest::eval_json(view, "window.__said");
  EXPECT_NE(said.find("Titelbild wird hochgeladen"), std::string::npos) << said;
  EXPECT_EQ(said.find("Slideshow"), std::string::npos) << said << wtest::eval_json(view, "window.__warned");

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
  wtest::PageTestRun run;
  run.seed = "title";
  run.data_prefix = "zd-hero";
  // The seed makes its film with ffmpeg before the fakes are ready.
  run.ready_timeout_ms = 120000;
  return wtest::run_page_tests(argc, argv, run, &g_pages);
}
