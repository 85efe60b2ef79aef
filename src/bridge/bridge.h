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

// "run"s (set-up runs and download jobs) under way at once; a run beyond is
// refused with this sentence.
constexpr int kMaxRunsAtOnce = 4;
inline constexpr char kTooManyRuns[] = "Es laufen schon zu viele Vorgänge; bitte warten, bis einer fertig ist.";
inline constexpr char kRunNotStarted[] = "Der Vorgang konnte nicht gestartet werden; bitte erneut versuchen.";

// The string field `key` of a message; empty when missing or not a string.
std::string msg_str(const nlohmann::json& msg, const std::string& key);

// Runs on the main thread and returns at once; only "cancel" waits, until the
// tool's whole process tree is gone. Refused, with a sentence for the page,
// when "run", "open" or "reveal" finds its bound reached (a thread the
// system does not give counts the same); the caller answers the page's call
// with null or with that refusal.
zplatform::Status bridge_command(zshell::App* app, const std::shared_ptr<State>& state, const nlohmann::json& msg);

// The same for callers that give no answer.
void zembra_bridge(zshell::App* app, const std::shared_ptr<State>& state, const nlohmann::json& msg);

}  // namespace zembra_app::bridge
