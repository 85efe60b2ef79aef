#pragma once
// The set-up run that a page starts with "run" and "setup": provisioning
// alone, reported as "STAT bereit" or "ERR Einrichtung fehlgeschlagen.", and
// always closed with "END 0".

#include <memory>
#include <string>

#include "bridge/provisioning.h"
#include "bridge/state.h"
#include "shell/shell.h"

namespace zembra_app::bridge {

// Provisioning against the release host `release_base`, for the tools
// folder `tools_dir`, reporting to `sink`.
ProvisionContext provision_context(LineSink sink, std::string tools_dir, const std::string& release_base);

// The set-up run itself, reporting to `sink`.
void run_setup(const LineSink& sink, const zplatform::Result<ProvisionContext>& ctx);

// The body of the detached thread of a set-up run. `stop` is listed in the
// state: a cancel that comes while it runs stops its downloads.
void setup_thread(zshell::App* app, std::shared_ptr<State> state, std::shared_ptr<zplatform::StopSignal> stop);

}  // namespace zembra_app::bridge
