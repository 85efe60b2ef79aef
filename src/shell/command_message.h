#pragma once
// Reading one page command message: `{"cmd": text, "args": object}` as JSON
// text. Any page can make the text, so its size and nesting are bounded
// before anything is built from it.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace zshell {

// Saves carry whole files as text, hence the generous size.
inline constexpr std::size_t kMaxCommandMessageBytes = 256u * 1024 * 1024;
inline constexpr int kMaxCommandMessageDepth = 64;

struct CommandMessage {
  std::string command;
  std::string args_json;  // always an object; "{}" when absent or not an object
};

zplatform::Result<CommandMessage> read_command_message(std::string_view text);

}  // namespace zshell
