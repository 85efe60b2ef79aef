#pragma once
// Steps of the tests that drive the program's own main window: opening and
// closing it, waiting for what a page shows, signing in on the operator page.

#include <string>

#include "main/app_config.h"
#include "window_test_support.h"

namespace wtest {

// The operator page's current screen ("setup", "main", …), or null.
inline constexpr const char* kScreen = "document.querySelector('#body')?.dataset.screen ?? null";

// Polls a page expression until it gives `want` (as JSON text); a failure
// names what it gave last.
bool wait_for_value(WebKitWebView* view, const std::string& js, const std::string& want, int timeout_ms = 20000);

// Opens the program's main window as its start-up does and gives its view;
// nullptr, with a failure, when the window could not be set up.
WebKitWebView* open_main_window(zshell::App* app, const zembra_app::AppContext& ctx);

// Waits until the view has loaded the operator page.
bool wait_for_operator_page(WebKitWebView* view);

// Closes the main window, if open, and waits (bounded) until it is gone.
void close_main_window(zshell::App* app);

// The operator types the app key and signs in; the window goes to the (fake)
// Dropbox sign-in, which returns to the portal address; the policy brings
// that back to the local operator page with the code.
void sign_in(WebKitWebView* view);

}  // namespace wtest
