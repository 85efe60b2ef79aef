// "cancel": the flag, and the tool's whole process group ended before the
// call returns.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "bridge_test_support.h"
#include "platform/process.h"
#include "until.h"

using namespace zembra_app::bridge;

namespace {

const nlohmann::json kCancel = {{"t", "cancel"}};

// A tool in its own process group: a shell running `script`, whose output
// the test reads.
zplatform::Result<zplatform::ChildProcess> spawn_tool(const std::string& script) {
  zplatform::SpawnOptions options;
  options.args = {"sh", "-c", script};
  options.stderr_to = zplatform::Output::Null;
  return zplatform::ChildProcess::spawn(options);
}

TEST(Cancel, EndsTheStoredToolWithEverythingItStarted) {
  // A tool that starts a grandchild and waits for it, like yt-dlp with ffmpeg.
  auto tool = spawn_tool("sleep 600 & echo $!; wait");
  ASSERT_TRUE(tool) << tool.error();
  zplatform::Fd out = tool->take_stdout();
  const int grandchild = std::atoi(ttest::read_line(out.get()).value_or("").c_str());
  ASSERT_GT(grandchild, 1);
  ASSERT_TRUE(btest::running(tool->pid()));
  ASSERT_TRUE(btest::running(grandchild));

  auto state = std::make_shared<State>();
  state->child_pid->value = static_cast<std::uint32_t>(tool->pid());
  zembra_bridge(nullptr, state, kCancel);

  // Both are gone when the call returns. Checked before reaping so that a
  // cancel that ended nothing fails here instead of waiting; the handle ends
  // the group when the test returns early.
  EXPECT_FALSE(btest::running(grandchild));
  ASSERT_FALSE(btest::running(tool->pid()));
  auto status = tool->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(state->cancelled->value);
  // The run that stored the id empties it, not "cancel".
  EXPECT_EQ(state->child_pid->value, std::optional<std::uint32_t>(static_cast<std::uint32_t>(tool->pid())));
}

TEST(Cancel, EndsWhatAnExitedButUnreapedToolLeftBehind) {
  // The tool has exited; a grandchild still holds its output pipe. The runner
  // keeps the id stored (and the tool unreaped) until the pipe closes, so the
  // id still names the group, and cancel ends the grandchild through it.
  auto tool = spawn_tool("sleep 600 & echo $!");
  ASSERT_TRUE(tool) << tool.error();
  zplatform::Fd out = tool->take_stdout();
  const int grandchild = std::atoi(ttest::read_line(out.get()).value_or("").c_str());
  ASSERT_GT(grandchild, 1);
  ASSERT_TRUE(tool->wait_exited().ok());
  ASSERT_TRUE(btest::running(grandchild));

  auto state = std::make_shared<State>();
  state->child_pid->value = static_cast<std::uint32_t>(tool->pid());
  zembra_bridge(nullptr, state, kCancel);

  EXPECT_FALSE(btest::running(grandchild));
  EXPECT_FALSE(zplatform::process_group_alive(tool->pid()));
  // With the grandchild gone the pipe reaches its end, as the runner's
  // readers need it to.
  pollfd p{out.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char buf[16];
  EXPECT_EQ(read(out.get(), buf, sizeof buf), 0);
  auto status = tool->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->exited);
}

TEST(Cancel, WithNothingRunningOnlySetsTheFlag) {
  auto state = std::make_shared<State>();
  zembra_bridge(nullptr, state, kCancel);
  EXPECT_TRUE(state->cancelled->value);
  EXPECT_FALSE(state->child_pid->value.has_value());
  // A second cancel keeps it set.
  zembra_bridge(nullptr, state, kCancel);
  EXPECT_TRUE(state->cancelled->value);
}

TEST(Cancel, OtherMessagesLeaveTheStateAlone) {
  // None of these may start anything or touch the state; without an app
  // handle a started worker would crash this test.
  const char* messages[] = {"null", "42", R"(["cancel"])", R"("cancel")", R"({"t":"Cancel"})", R"({"t":""})",
                            R"({"t":"run"})", R"({"t":"run","args":["get","only-a-link"]})",
                            R"({"t":"run","args":["Setup"]})", R"({"t":"open","url":"file:///etc/passwd"})",
                            R"({"t":"open","url":"HTTPS://example.org/"})"};
  auto state = std::make_shared<State>();
  for (const char* m : messages) {
    zembra_bridge(nullptr, state, nlohmann::json::parse(m));
    EXPECT_FALSE(state->cancelled->value) << m;
    EXPECT_FALSE(state->child_pid->value.has_value()) << m;
  }
}

}  // namespace
