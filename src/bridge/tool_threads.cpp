// The thread bodies that "run" starts: they tie the set-up run and the
// download job to the window, the bridge's folders and the release host
// that the state names.

#include <exception>

#include "bridge/folders.h"
#include "bridge/job.h"
#include "bridge/page_callbacks.h"
#include "bridge/setup.h"

namespace zembra_app::bridge {

ProvisionContext provision_context(LineSink sink, std::string tools_dir, const std::string& release_base) {
  return ProvisionContext{std::move(sink), std::move(tools_dir), tool_sources(release_base), system_now_ns,
                          nullptr};
}

void setup_thread(zshell::App* app, std::shared_ptr<State> state, std::shared_ptr<zplatform::StopSignal> stop) {
  // A cancel that comes while it runs stops its downloads.
  LineSink sink = [app](const std::string& line) { emit_task_line(app, line); };
  try {
    auto dir = tools_dir();
    if (!dir) {
      run_setup(sink, zplatform::fail(dir.error()));
      return;
    }
    ProvisionContext ctx = provision_context(sink, *dir, state->release_base);
    ctx.stopped = [stop] { return stop->raised(); };
    ctx.stop = stop.get();
    run_setup(sink, ctx);
  } catch (const std::exception&) {
    // No exception leaves a thread; the page still gets its last line.
    sink("ERR Einrichtung fehlgeschlagen.");
    sink("END 0");
  }
}

void job_thread(zshell::App* app, std::shared_ptr<State> state, std::shared_ptr<zplatform::StopSignal> stop,
                std::string link, std::string mode) {
  JobContext ctx;
  ctx.sink = [app](const std::string& line) { emit_task_line(app, line); };
  ctx.stop = std::move(stop);
  try {
    ctx.tools_dir = tools_dir();
    ctx.output_dir = output_dir();
    ctx.ensure_tools = [sink = ctx.sink, stop = ctx.stop, base = state->release_base](const std::string& dir) {
      ProvisionContext provision = provision_context(sink, dir, base);
      provision.stopped = [stop] { return stop->raised(); };
      provision.stop = stop.get();
      return ensure_tools(provision);
    };
    download_job(ctx, link, mode);
  } catch (const std::exception& e) {
    // No exception leaves a thread; the page still gets its last line.
    ctx.sink(std::string("ERROR: ") + e.what());
    ctx.sink("END 1");
  }
}

}  // namespace zembra_app::bridge
