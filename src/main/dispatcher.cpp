/*
 * Routes the page's two program commands. The bridge command is parsed, run at once and answered
 * with null or an error. The fetch command is handed to vl_fetch, which answers on its own.
 * make_dispatcher binds the bridge state and the portal origin into the shell's handler.
 */
#include "main/dispatcher.h"

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "main/hosts.h"
#include "main/vl_fetch.h"

namespace zembra_app {

namespace {

constexpr char kBridgeCommand[] = "zembra_bridge";
constexpr char kFetchCommand[] = "vl_fetch";

}  // namespace

const std::vector<std::string>& program_command_names() {
  static const std::vector<std::string> names{kBridgeCommand, kFetchCommand};
  return names;
}

bool dispatch_command(zshell::App* app, const std::shared_ptr<bridge::State>& state, const std::string& portal,
                      const zshell::CommandCall& call, const zshell::Responder& respond) {
  if (call.command == kBridgeCommand) {
    // Parsing with exceptions turned off returns a discarded value for malformed text. That value
    // is not an object, so bad JSON gets the same argument error as a missing msg.
    const nlohmann::json args = nlohmann::json::parse(call.args_json, nullptr, false);
    // The bridge's one argument; a call without it never reaches the body.
    if (!args.is_object() || !args.contains("msg")) {
      respond(zplatform::fail("ungültiges Argument: msg"));
      return true;
    }
    const zplatform::Status done = bridge::bridge_command(app, state, args["msg"]);
    if (done) respond(std::string("null"));
    else respond(zplatform::fail(done.error()));
    return true;
  }
  if (call.command == kFetchCommand) {
    vl_fetch(app, call.args_json, portal, respond);
    return true;
  }
  return false;
}

zshell::CommandHandler make_dispatcher(std::shared_ptr<bridge::State> state) {
  // Every call runs with the one bridge state moved in here.
  return [state = std::move(state)](zshell::App* app, const zshell::CommandCall& call, zshell::Responder respond) {
    if (!dispatch_command(app, state, portal_origin(), call, respond)) {
      // Only reached if the shell's list and ours ever disagree.
      respond(zplatform::fail("unbekannter Befehl: " + call.command));
    }
  };
}

}  // namespace zembra_app
