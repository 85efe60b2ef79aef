#pragma once
// Scripts the bridge sends to the main window: task lines and save reports.
// Any thread may call these; the script runs on the main loop.

#include <string>

#include "shell/shell.h"

namespace zembra_app::bridge {

// Task lines from other threads that may wait in the main loop's queue at
// once; a thread with more to send waits until the loop has taken some, so
// a tool that prints faster than the page takes lines cannot grow the queue
// without bound.
constexpr int kMaxQueuedTaskLines = 256;

// Hands one line (a "\n" is added) to `window.zembraTask`, if the page
// defines it. Off the main thread it may wait, as said above.
void emit_task_line(zshell::App* app, const std::string& line);

// How many task lines wait in the main loop's queue now.
int queued_task_lines();

// Queues `script` for the window "main".
void eval_in_window(zshell::App* app, const std::string& script);

}  // namespace zembra_app::bridge
