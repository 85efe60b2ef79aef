// The app's window for the start-up and idle figures: set up as the program
// sets it up (its context, settings, frontend and main window), with a line
// "loaded_ms=…" once the operator page has loaded. Stays open until it is
// terminated. The web storage goes to XDG_DATA_HOME, as the program's does.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "main/app_config.h"
#include "main/main_window.h"
#include "platform/folders.h"
#include "shell/shell.h"

namespace {

gint64 g_started = 0;

bool is_operator_page(const char* uri) {
  const std::string page = "/zembra-delivery/index.html";
  const std::string u = uri ? uri : "";
  return u.size() >= page.size() && u.compare(u.size() - page.size(), page.size(), page) == 0;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || !is_operator_page(webkit_web_view_get_uri(view))) return;
  std::printf("loaded_ms=%.1f\n", static_cast<double>(g_get_monotonic_time() - g_started) / 1000.0);
  std::fflush(stdout);
}

}  // namespace

int main() {
  g_started = g_get_monotonic_time();
  static zembra_app::AppContext ctx = zembra_app::build_context();
  zshell::AppSettings settings;
  settings.assets = ctx.assets;
  settings.permissions = ctx.permissions;
  settings.default_icon_png = ctx.default_icon_png;
  settings.data_dir = zplatform::webview_data_dir(ctx.identifier);
  settings.cache_dir = zplatform::webview_cache_dir(ctx.identifier);
  settings.setup = [](zshell::App* app) -> zplatform::Status {
    auto opened = zembra_app::setup_main_window(app, ctx);
    if (!opened) return opened;
    g_signal_connect(zshell::window_webview(app, zembra_app::kMainWindowLabel), "load-changed",
                     G_CALLBACK(on_load_changed), nullptr);
    return {};
  };
  auto app = zshell::build_app(settings);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  g_unix_signal_add(
      SIGTERM,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  zshell::run_app(*app);
}
