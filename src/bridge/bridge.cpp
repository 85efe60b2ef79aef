#include "bridge/bridge.h"

#include <climits>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "bridge/bridge_rules.h"
#include "bridge/job.h"
#include "platform/file_manager.h"
#include "bridge/save.h"
#include "bridge/setup.h"
#include "platform/fail_fast.h"
#include "platform/process.h"

namespace zembra_app::bridge {

namespace {

// Starts `work` on a detached thread that nobody waits for. A thread the
// system refuses to start, or an exception that would leave the thread, ends
// the program.
template <typename Work>
void start_detached(const char* what, Work work) {
  try {
    std::thread([what, work = std::move(work)]() mutable {
      try {
        work();
      } catch (const std::exception& e) {
        zplatform::fail_fast(what, e.what());
      } catch (...) {
        zplatform::fail_fast(what, "unbekannte Ausnahme");
      }
    }).detach();
  } catch (const std::system_error& e) {
    zplatform::fail_fast(what, e.what());
  }
}

// Each run's stop signal is listed here, before its thread starts, so that a
// "cancel" right after the "run" reaches it.
void run(zshell::App* app, const std::shared_ptr<State>& state, const std::vector<std::string>& args) {
  RunRequest request = run_request(args);
  switch (request.kind) {
    case RunKind::Setup:
      start_detached("setup", [app, state, stop = listed_stop_signal(state->running)] {
        setup_thread(app, state, stop);
      });
      break;
    case RunKind::Get:
      start_detached("job", [app, state, stop = listed_stop_signal(state->running), link = std::move(request.link),
                             mode = std::move(request.mode)] { job_thread(app, state, stop, link, mode); });
      break;
    case RunKind::None:
      break;
  }
}

// Runs on the main loop, so it only raises each running job's stop signal
// and returns: every job ends its own tools on its own thread.
void cancel(State& state) { stop_all(*state.running); }

}  // namespace

void zembra_bridge(zshell::App* app, const std::shared_ptr<State>& state, const nlohmann::json& msg) {
  BridgeMessage m = decode_message(msg);
  if (m.t == "run") {
    run(app, state, m.args);
  } else if (m.t == "cancel") {
    cancel(*state);
  } else if (m.t == "reveal") {
    zplatform::show_in_file_manager(m.path);
  } else if (m.t == "open") {
    if (is_web_address(m.url)) zshell::open_url(app, m.url);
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
}

}  // namespace zembra_app::bridge
