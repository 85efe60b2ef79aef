#pragma once
// The media bridge's one page command, "zembra_bridge": decodes the page's
// message and starts, stops or answers the matching action.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/state.h"
#include "shell/shell.h"

namespace zembra_app::bridge {

// The string field `key` of a message; empty when missing or not a string.
std::string msg_str(const nlohmann::json& msg, const std::string& key);

// Runs on the main thread and returns at once; only "cancel" waits, until the
// tool's whole process tree is gone. The caller answers the page's call with null.
void zembra_bridge(zshell::App* app, const std::shared_ptr<State>& state, const nlohmann::json& msg);

}  // namespace zembra_app::bridge
