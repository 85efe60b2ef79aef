#include "bridge/bridge.h"

#include <climits>
#include <exception>
#include <functional>
#include <utility>

#include "bridge/bridge_rules.h"
#include "bridge/job.h"
#include "platform/file_manager.h"
#include "bridge/save.h"
#include "bridge/setup.h"
#include "platform/process.h"
#include "platform/thread_slots.h"

namespace zembra_app::bridge {

namespace {

// Starts `work` on a detached thread that nobody waits for, while fewer than
// `kMaxRunsAtOnce` runs are under way. A run beyond, or one the system gives
// no thread, is refused with a sentence; the program goes on.
zplatform::Status start_run(std::function<void()> work) {
  static zplatform::ThreadSlots slots(kMaxRunsAtOnce);
  switch (zplatform::start_in_slot(slots, std::move(work))) {
    case zplatform::SlotStart::kStarted:
      return {};
    case zplatform::SlotStart::kAllTaken:
      return zplatform::fail(kTooManyRuns);
    case zplatform::SlotStart::kNoThread:
      break;
  }
  return zplatform::fail(kRunNotStarted);
}

// Each run's stop signal is listed here, before its thread starts, so that a
// "cancel" right after the "run" reaches it; a run that is refused drops it.
zplatform::Status run(zshell::App* app, const std::shared_ptr<State>& state, const std::vector<std::string>& args) {
  RunRequest request = run_request(args);
  switch (request.kind) {
    case RunKind::Setup:
      return start_run([app, state, stop = listed_stop_signal(state->running)] { setup_thread(app, state, stop); });
    case RunKind::Get:
      return start_run([app, state, stop = listed_stop_signal(state->running), link = std::move(request.link),
                        mode = std::move(request.mode)] { job_thread(app, state, stop, link, mode); });
    case RunKind::None:
      break;
  }
  return {};
}

// Runs on the main loop, so it only raises each running job's stop signal
// and returns: every job ends its own tools on its own thread.
void cancel(State& state) { stop_all(*state.running); }

}  // namespace

void zembra_bridge(zshell::App* app, const std::shared_ptr<State>& state, const nlohmann::json& msg) {
  (void)bridge_command(app, state, msg);
}

zplatform::Status bridge_command(zshell::App* app, const std::shared_ptr<State>& state, const nlohmann::json& msg) {
  BridgeMessage m = decode_message(msg);
  if (m.t == "run") {
    return run(app, state, m.args);
  } else if (m.t == "cancel") {
    cancel(*state);
  } else if (m.t == "reveal") {
    return zplatform::show_in_file_manager(m.path);
  } else if (m.t == "open") {
    if (is_web_address(m.url)) return zshell::open_url(app, m.url);
  } else if (m.t == "save") {
    const std::string name = m.name;
    if (!start_save_worker([app, url = std::move(m.url), name = std::move(m.name)]() mutable {
          save_url_thread(app, std::move(url), std::move(name));
        }))
      report_not_saved(app, name);
  } else if (m.t == "saveData") {
    const std::string name = m.name;
    if (!start_save_worker([app, name = std::move(m.name), data = std::move(m.data)]() mutable {
          save_data_thread(app, std::move(name), std::move(data));
        }))
      report_not_saved(app, name);
  }
  return {};
}

}  // namespace zembra_app::bridge
