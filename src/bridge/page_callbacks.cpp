#include "bridge/page_callbacks.h"

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bridge/bridge_rules.h"

namespace zembra_app::bridge {

namespace {

struct QueuedLines {
  std::mutex lock;
  std::condition_variable taken;
  int count = 0;
};

QueuedLines& queued() {
  static QueuedLines* instance = new QueuedLines;  // detached threads may outlive statics
  return *instance;
}

// A loop that does not run at all (the program is ending) must not hold a
// reader for ever; after this long a line is queued anyway.
constexpr auto kLongestWait = std::chrono::seconds(5);

}  // namespace

void eval_in_window(zshell::App* app, const std::string& script) {
  // The shell queues the evaluation to the main loop when called from
  // another thread; scripts from one thread keep their order.
  zshell::evaluate_script(app, "main", script);
}

void emit_task_line(zshell::App* app, const std::string& line) {
  if (g_main_context_is_owner(g_main_context_default())) {
    eval_in_window(app, task_line_script(line));
    return;
  }
  {
    std::unique_lock<std::mutex> hold(queued().lock);
    queued().taken.wait_for(hold, kLongestWait, [] { return queued().count < kMaxQueuedTaskLines; });
    ++queued().count;
  }
  eval_in_window(app, task_line_script(line));
  // Queued behind the evaluation at the same priority, so it runs once the
  // loop has taken the line.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer) -> gboolean {
        {
          std::lock_guard<std::mutex> hold(queued().lock);
          --queued().count;
        }
        queued().taken.notify_all();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

int queued_task_lines() {
  std::lock_guard<std::mutex> hold(queued().lock);
  return queued().count;
}

}  // namespace zembra_app::bridge
