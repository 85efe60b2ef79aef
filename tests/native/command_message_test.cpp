/*
 * Tests read_command_message on the text a page posts. A valid message yields the cmd string and
 * args re-serialized as JSON, and args that are not an object become {}. Anything else fails with
 * a fixed error text.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/command_message.h"

namespace {

std::string nested(int depth) {
  // Builds a message whose args hold depth nested arrays. Depth 62 gives 64 levels (message, args,
  // 62 arrays) and is accepted; 63 gives 65 and is refused.
  return R"({"cmd":"c","args":{"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
}

}  // namespace

TEST(CommandMessage, ReadsCommandAndArguments) {
  struct Case {
    std::string text;
    std::string command;
    std::string args;
  } cases[] = {
      {R"({"cmd":"vl_fetch","args":{"url":"x","n":[1,{"b":null}]}})", "vl_fetch", R"({"n":[1,{"b":null}],"url":"x"})"},
      {R"({"cmd":"c"})", "c", "{}"},
      {R"({"cmd":"c","args":[1]})", "c", "{}"},
      // The message and "args" are two levels: 62 more fit.
      {nested(62), "c", R"({"a":)" + std::string(62, '[') + std::string(62, ']') + "}"},
  };
  for (const auto& c : cases) {
    auto m = zshell::read_command_message(c.text);
    ASSERT_TRUE(m.ok()) << c.text << ": " << m.error();
    EXPECT_EQ(m->command, c.command);
    // args_json is re-serialized, so keys come out sorted, with "n" before "url".
    EXPECT_EQ(m->args_json, c.args);
  }
}

TEST(CommandMessage, RefusesWhatIsNotACommandOrTooDeep) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "ungültiger Aufruf"},
      {"[1]", "ungültiger Aufruf"},
      {R"({"cmd":1})", "ungültiger Aufruf"},
      {R"({"args":{}})", "ungültiger Aufruf"},
      {R"({"cmd":"c",)", "ungültiger Aufruf"},
      {nested(63), "ungültiger Aufruf: zu tief verschachtelt"},
      {nested(100000), "ungültiger Aufruf: zu tief verschachtelt"},
      // Too deep counts before the rest is looked at: no closing brackets.
      {R"({"cmd":"c","args":{"a":)" + std::string(100000, '['), "ungültiger Aufruf: zu tief verschachtelt"},
  };
  for (const auto& c : cases) {
    auto m = zshell::read_command_message(c.text);
    ASSERT_FALSE(m.ok()) << c.text.substr(0, 80);
    EXPECT_EQ(m.error(), c.error) << c.text.substr(0, 80);
  }
}
