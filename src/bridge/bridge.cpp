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

void run(zshell::App* app, const std::shared_ptr<State>& state, const std::vector<std::string>& args) {
  RunRequest request = run_request(args);
  switch (request.kind) {
    case RunKind::Setup:
      start_detached("setup", [app, state] { setup_thread(app, state); });
      break;
    case RunKind::Get:
      start_detached("job", [app, state, link = std::move(request.link), mode = std::move(request.mode)] {
        job_thread(app, state, link, mode);
      });
      break;
    case RunKind::None:
      break;
  }
}

void cancel(State& state) {
  {
    std::lock_guard<std::mutex> guard(state.cancelled->lock);
    state.cancelled->value = true;
  }
  // The tool runs in a process group of its own whose id is its process id;
  // the group goes with everything the tool started. The signal is sent
  // while the lock is held: the runner empties the cell before it reaps the
  // tool, so as long as the cell names the id, the id still belongs to the
  // tool's group and cannot have been handed to another process. Sending a
  // signal does not wait, so the lock is held only briefly.
  std::optional<int> signalled;
  {
    std::lock_guard<std::mutex> guard(state.child_pid->lock);
    const std::optional<std::uint32_t> pid = state.child_pid->value;
    if (pid && *pid <= static_cast<std::uint32_t>(INT_MAX) &&
        zplatform::signal_process_group(static_cast<int>(*pid)).ok()) {
      signalled = static_cast<int>(*pid);
    }
  }
  // The wait for the group to be gone holds no lock; it is bounded.
  if (signalled) (void)zplatform::wait_process_group_gone(*signalled);
}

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
    start_detached("save", [app, url = std::move(m.url), name = std::move(m.name)]() mutable {
      save_url_thread(app, std::move(url), std::move(name));
    });
  } else if (m.t == "saveData") {
    start_detached("saveData", [app, name = std::move(m.name), data = std::move(m.data)]() mutable {
      save_data_thread(app, std::move(name), std::move(data));
    });
  }
}

}  // namespace zembra_app::bridge
