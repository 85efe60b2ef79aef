// Zembra Delivery: start-up.

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bridge/state.h"
#include "main/app_config.h"
#include "main/dispatcher.h"
#include "main/hosts.h"
#include "main/main_window.h"
#include "platform/fail_fast.h"
#include "platform/folders.h"
#include "platform/open_external.h"
#include "shell/shell.h"

namespace {

// The configuration is built on its own thread with a generous stack and
// waited for at once; nothing else runs meanwhile.
zembra_app::AppContext build_context_on_startup_thread() {
  struct Job {
    zembra_app::AppContext ctx;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        static_cast<Job*>(data)->ctx = zembra_app::build_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) zplatform::fail_fast("unable to create thread with 8MiB stack", std::strerror(rc));
  pthread_join(thread, nullptr);
  return job.ctx;
}

}  // namespace

int main() {
  zshell::AppSettings settings;
  settings.opener = zplatform::open_external;

  // The one managed state of the media bridge: nothing running yet.
  static const auto bridge_state = [] {
    auto state = std::make_shared<zembra_app::bridge::State>();
    state->release_base = zembra_app::tool_release_base();
    return state;
  }();

  // The command dispatcher for the program's own two commands.
  settings.program_commands = zembra_app::program_command_names();
  settings.commands = zembra_app::make_dispatcher(bridge_state);

  static zembra_app::AppContext ctx;
  settings.setup = [](zshell::App* app) { return zembra_app::setup_main_window(app, ctx); };

  ctx = build_context_on_startup_thread();
  settings.assets = ctx.assets;
  settings.permissions = ctx.permissions;
  settings.default_icon_png = ctx.default_icon_png;
  settings.data_dir = zplatform::webview_data_dir(ctx.identifier);
  settings.cache_dir = zplatform::webview_cache_dir(ctx.identifier);

  auto app = zshell::build_app(settings);
  if (!app) zplatform::fail_fast("Zembra App konnte nicht gestartet werden", app.error());
  zshell::run_app(*app);
}
