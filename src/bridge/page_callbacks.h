#pragma once
// Scripts the bridge sends to the main window: task lines and save reports.
// Any thread may call these; the script runs on the main loop.

#include <string>

#include "shell/shell.h"

namespace zembra_app::bridge {

// Hands one line (a "\n" is added) to `window.zembraTask`, if the page
// defines it.
void emit_task_line(zshell::App* app, const std::string& line);

// Queues `script` for the window "main".
void eval_in_window(zshell::App* app, const std::string& script);

}  // namespace zembra_app::bridge
