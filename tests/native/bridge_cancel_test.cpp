// "cancel": it raises the stop signal of every job and set-up run that runs
// and returns at once; each of them then ends its own tools.

#include <gtest/gtest.h>

#include <poll.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "bridge/state.h"

using namespace zembra_app::bridge;

namespace {

const nlohmann::json kCancel = {{"t", "cancel"}};

std::size_t listed(State& state) {
  std::lock_guard<std::mutex> hold(state.running->lock);
  return state.running->value.size();
}

TEST(Cancel, RaisesTheStopOfEveryRunningJobAndNothingLater) {
  auto state = std::make_shared<State>();
  auto first = listed_stop_signal(state->running);
  auto second = listed_stop_signal(state->running);
  EXPECT_EQ(listed(*state), 2u);
  zembra_bridge(nullptr, state, kCancel);
  EXPECT_TRUE(first->raised());
  EXPECT_TRUE(second->raised());
  // The descriptor that every wait of the job watches is readable.
  pollfd p{first->fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);
  // A job that starts after the cancel is not touched by it.
  auto later = listed_stop_signal(state->running);
  EXPECT_FALSE(later->raised());
}

TEST(Cancel, AJobIsListedOnlyWhileItRuns) {
  auto state = std::make_shared<State>();
  {
    auto stop = listed_stop_signal(state->running);
    EXPECT_EQ(listed(*state), 1u);
  }
  EXPECT_EQ(listed(*state), 0u);
  // A cancel with nothing running changes nothing and raises nothing later.
  zembra_bridge(nullptr, state, kCancel);
  auto next = listed_stop_signal(state->running);
  EXPECT_FALSE(next->raised());
}

TEST(Cancel, OtherMessagesLeaveTheStateAlone) {
  // None of these may start anything or raise a stop; without an app
  // handle a started worker would crash this test.
  const char* messages[] = {"null", "42", R"(["cancel"])", R"("cancel")", R"({"t":"Cancel"})", R"({"t":""})",
                            R"({"t":"run"})", R"({"t":"run","args":["get","only-a-link"]})",
                            R"({"t":"run","args":["Setup"]})", R"({"t":"open","url":"file:///etc/passwd"})",
                            R"({"t":"open","url":"HTTPS://example.org/"})"};
  auto state = std::make_shared<State>();
  auto running = listed_stop_signal(state->running);
  for (const char* m : messages) {
    zembra_bridge(nullptr, state, nlohmann::json::parse(m));
    EXPECT_FALSE(running->raised()) << m;
    EXPECT_EQ(listed(*state), 1u) << m;
  }
}

}  // namespace
