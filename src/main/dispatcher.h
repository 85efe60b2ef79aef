#pragma once
// The command dispatcher: the one function the shell calls for the program's
// own page commands, "zembra_bridge" and "vl_fetch".

#include <memory>
#include <string>
#include <vector>

#include "bridge/state.h"
#include "shell/shell.h"

namespace zembra_app {

// The names the dispatcher handles (the shell's `program_commands`).
const std::vector<std::string>& program_command_names();

// Handles `call` when its name is one of ours and says so; any other name is
// left to the shell, which refuses it. "zembra_bridge" runs here, on the main
// thread, and resolves with null; "vl_fetch" goes to the worker pool and
// answers later. `portal` is the origin "vl_fetch" may reach.
bool dispatch_command(zshell::App* app, const std::shared_ptr<bridge::State>& state, const std::string& portal,
                      const zshell::CommandCall& call, const zshell::Responder& respond);

// The shell's command handler for the program, with the shipped portal.
zshell::CommandHandler make_dispatcher(std::shared_ptr<bridge::State> state);

}  // namespace zembra_app
