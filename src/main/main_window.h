#pragma once
// The program's one window, "main".

#include <string>

#include "main/app_config.h"
#include "shell/shell.h"

namespace zembra_app {

inline constexpr const char* kMainWindowLabel = "main";

// Every setting of the window: label, first page, title, sizes, maximized,
// background, the page script and the navigation callback bound to `app`.
zshell::WindowSpec main_window_spec(const AppContext& ctx, zshell::App* app);

// The set-up step: builds the window once the event loop is ready.
zplatform::Status setup_main_window(zshell::App* app, const AppContext& ctx);

}  // namespace zembra_app
