#include "bridge/page_callbacks.h"

#include "bridge/bridge_rules.h"

namespace zembra_app::bridge {

void eval_in_window(zshell::App* app, const std::string& script) {
  // The shell queues the evaluation to the main loop when called from
  // another thread; scripts from one thread keep their order.
  zshell::evaluate_script(app, "main", script);
}

void emit_task_line(zshell::App* app, const std::string& line) { eval_in_window(app, task_line_script(line)); }

}  // namespace zembra_app::bridge
