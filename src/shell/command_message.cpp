/*
 * Checks a page's command message in two passes. A SAX walk that builds nothing rejects oversized
 * or overly nested text. A full parse then takes the "cmd" string and re-serializes "args".
 * Failures come back as Result messages, not exceptions.
 */
#include "shell/command_message.h"

#include <nlohmann/json.hpp>

namespace zshell {

namespace {

// Walks the text without building anything and stops at the first level too
// deep, so a hostile message costs neither stack nor memory.
struct DepthCheck : nlohmann::json_sax<nlohmann::json> {
  int depth = 0;
  bool too_deep = false;

  bool enter() {
    // Counts open objects and arrays; with the limit at 64, the 65th nested opener sets too_deep,
    // and returning false stops the walk at once.
    if (++depth > kMaxCommandMessageDepth) {
      too_deep = true;
      return false;
    }
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

zplatform::Result<CommandMessage> read_command_message(std::string_view text) {
  if (text.size() > kMaxCommandMessageBytes) return zplatform::fail("ungültiger Aufruf: zu groß");
  DepthCheck check;
  const bool well_formed = nlohmann::json::sax_parse(text.begin(), text.end(), &check,
                                                     nlohmann::json::input_format_t::json, false);
  // Depth is tested before well_formed because stopping at the limit also makes sax_parse return
  // false; this order gives the more specific message.
  if (check.too_deep) return zplatform::fail("ungültiger Aufruf: zu tief verschachtelt");
  if (!well_formed) return zplatform::fail("ungültiger Aufruf");
  nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!parsed.is_object()) return zplatform::fail("ungültiger Aufruf");
  auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) return zplatform::fail("ungültiger Aufruf");
  CommandMessage message;
  message.command = cmd->get<std::string>();
  auto args = parsed.find("args");
  // Missing or non-object args become "{}". For example, "args": [1] yields {}.
  message.args_json = args != parsed.end() && args->is_object() ? args->dump() : "{}";
  return message;
}

}  // namespace zshell
