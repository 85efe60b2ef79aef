// Media in the real window: what the title clip and the players need from
// WebKitGTK and GStreamer on this system. Needs an X display.

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "main/app_config.h"
#include "main/main_window.h"
#include "window_test_support.h"

// The asset table main puts into the app settings; pages such as media/record.html are served from
// it.
extern const zshell::AssetTable zembra_test_assets;

namespace {

// Set once in main before the tests run and shared by all of them.
zshell::App* g_app = nullptr;

WebKitWebView* open_page(const std::string& url) {
  static const auto ctx = zembra_app::build_context();
  auto spec = zembra_app::main_window_spec(ctx, g_app);
  spec.url = url;
  const auto built = zshell::build_window(g_app, spec);
  EXPECT_TRUE(built) << built.error();
  WebKitWebView* view = zshell::window_webview(g_app, "main");
  // The loaded address is absolute while `url` is relative, so a suffix match decides when the
  // page has loaded.
  EXPECT_TRUE(wtest::wait_for_load(view, [&](const std::string& u) { return wtest::ends_with(u, url); }));
  return view;
}

void close_page() {
  if (GtkWindow* w = zshell::window_widget(g_app, "main")) gtk_widget_destroy(GTK_WIDGET(w));
  // Waits until the shell no longer knows a "main" window, so the next open_page starts without
  // one.
  wtest::run_until([] { return !zshell::has_window(g_app, "main"); });
}

// ffprobe's answer for the first video stream of a file: "codec,width,height".
std::string probe_video(const std::string& path) {
  gchar* out = nullptr;
  gint status = 0;
  const gchar* argv[] = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                         "stream=codec_name,width,height", "-of", "csv=p=0", path.c_str(), nullptr};
  // ffprobe is looked up on PATH; when it cannot start, the text begins with "!" and so never
  // equals the expected "h264,640,360".
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                    &status, nullptr))
    return "!ffprobe did not start";
  // Null output counts as empty; the loop below drops trailing line ends, so "h264,640,360\n"
  // becomes "h264,640,360".
  std::string text = out ? out : "";
  g_free(out);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class Media : public ::testing::Test {
 protected:
  // Runs after every test, also after a failed assertion, so each test opens its own window.
  void TearDown() override { close_page(); }
};

TEST_F(Media, CameraFilesPlayAndTheRecorderOffersH264) {
  WebKitWebView* view = open_page("media/record.html");
  EXPECT_EQ(wtest::eval_json(view, "document.createElement('video').canPlayType('video/mp4; codecs=\"avc1.42E01E, mp4a.40.2\"')"),
            "\"probably\"");
  EXPECT_EQ(wtest::eval_json(view, "MediaRecorder.isTypeSupported('video/mp4;codecs=avc1.42E01F')"), "true");
}

// Without the bundled "autovideoflip" element the recording pipeline never
// links on GStreamer 1.22 and every recording comes back empty.
TEST_F(Media, ACanvasRecordingIsAPlayableH264Mp4) {
  WebKitWebView* view = open_page("media/record.html");
  // Records for 2000 ms and waits up to 20000 ms for the answer; a leading "!" marks an error
  // text, not JSON.
  const std::string answer = wtest::eval_json(view, "recordCanvas('video/mp4;codecs=avc1.42E01F', 2000)", 20000);
  ASSERT_FALSE(answer.empty());
  ASSERT_NE(answer[0], '!') << answer;
  const auto reply = nlohmann::json::parse(answer);
  // rfind at position 0 is a prefix test, so a type with codecs after "video/mp4" still passes.
  EXPECT_EQ(reply["mime"].get<std::string>().rfind("video/mp4", 0), 0u) << reply["mime"];
  EXPECT_GE(reply["chunks"].get<int>(), 2);

  gsize length = 0;
  guchar* bytes = g_base64_decode(reply["base64"].get<std::string>().c_str(), &length);
  // The title clip counts a recording under 20000 bytes as failed.
  EXPECT_GE(length, 20000u);
  // The clip goes to a fresh temporary folder so that ffprobe can read it, and is removed after
  // the probe.
  gchar* dir = g_dir_make_tmp("zq-record-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  const std::string path = std::string(dir) + "/clip.mp4";
  ASSERT_TRUE(g_file_set_contents(path.c_str(), reinterpret_cast<const gchar*>(bytes), length, nullptr));
  g_free(bytes);
  EXPECT_EQ(probe_video(path), "h264,640,360");
  g_remove(path.c_str());
  g_rmdir(dir);
  g_free(dir);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const auto ctx = zembra_app::build_context();
  zshell::AppSettings settings;
  settings.assets = &zembra_test_assets;
  settings.permissions = ctx.permissions;
  gchar* data = g_dir_make_tmp("zq-media-data-XXXXXX", nullptr);
  settings.data_dir = data;
  settings.cache_dir = std::string(data) + "/cache";
  g_free(data);
  g_app = wtest::start_app(settings);
  // Without an app no window can be built, so the program fails before any test runs.
  if (g_app == nullptr) return 1;
  return RUN_ALL_TESTS();
}
