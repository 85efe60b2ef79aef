#pragma once
// The native tests' one bounded wait, and the one bounded line read built on
// the same deadline: a test that waits for something never hangs.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace ttest {

// Checks `done` until it holds or `timeout_ms` have passed; true when it held.
// Between checks runs `step`: a short sleep unless the caller gives one (the
// window tests turn the main loop there).
inline bool until(const std::function<bool()>& done, int timeout_ms = 10000, const std::function<void()>& step = {}) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (step) step();
    else std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Reads one line (without its line break) from `fd`; nothing when the
// stream ends first or no whole line came within `timeout_ms`.
inline std::optional<std::string> read_line(int fd, int timeout_ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c;
    if (read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace ttest
