/*
 * Carries out the shared steps of the main-window tests on top of run_until and eval_json. Each
 * waiting step polls with a bound, and a failure is reported through ADD_FAILURE rather than by
 * aborting, so the caller decides whether to go on.
 */
#include "app_window_support.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "main/main_window.h"

namespace wtest {

bool wait_for_value(WebKitWebView* view, const std::string& js, const std::string& want, int timeout_ms) {
  std::string last;
  const bool ok = run_until(
      [&] {
        // Each poll's evaluation is capped at 2 s; last keeps the final answer for the failure
        // message.
        last = eval_json(view, js, 2000);
        return last == want;
      },
      timeout_ms);
  if (!ok) ADD_FAILURE() << js << " gave " << last << ", wanted " << want;
  return ok;
}

WebKitWebView* open_main_window(zshell::App* app, const zembra_app::AppContext& ctx) {
  const auto opened = zembra_app::setup_main_window(app, ctx);
  if (!opened) {
    ADD_FAILURE() << "the main window did not open: " << opened.error();
    return nullptr;
  }
  return zshell::window_webview(app, zembra_app::kMainWindowLabel);
}

bool wait_for_operator_page(WebKitWebView* view) {
  return wait_for_load(view, [](const std::string& u) { return ends_with(u, "/zembra-delivery/index.html"); });
}

void close_main_window(zshell::App* app) {
  // Destroying only starts the close; the poll below lets the main loop run until the label is no
  // longer listed.
  if (GtkWindow* w = zshell::window_widget(app, zembra_app::kMainWindowLabel)) gtk_widget_destroy(GTK_WIDGET(w));
  run_until([app] { return !zshell::has_window(app, zembra_app::kMainWindowLabel); });
}

void sign_in(WebKitWebView* view) {
  // The input event is dispatched so the page registers the typed key before the click.
  eval_json(view,
            "(() => { const k = document.querySelector('#key'); k.value = 'zembratestkey01';"
            " k.dispatchEvent(new Event('input', {bubbles: true}));"
            " document.querySelector('#login').click(); return 1; })()");
}

}  // namespace wtest
