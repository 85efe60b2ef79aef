#pragma once
// The media bridge's one shared state, made at start-up and shared by the
// dispatcher and every job. The two cells have their own locks and are
// never held together.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zembra_app::bridge {

template <typename T>
struct Guarded {
  std::mutex lock;
  T value{};
};

template <typename T>
T read_cell(const std::shared_ptr<Guarded<T>>& cell) {
  std::lock_guard<std::mutex> hold(cell->lock);
  return cell->value;
}

struct State {
  // Where the tools are downloaded from, set once before the state is
  // shared: the program's configured release host.
  std::string release_base;
  std::shared_ptr<Guarded<std::optional<std::uint32_t>>> child_pid =
      std::make_shared<Guarded<std::optional<std::uint32_t>>>();
  std::shared_ptr<Guarded<bool>> cancelled = std::make_shared<Guarded<bool>>();
  // How many cancels there have been: a set-up run, which leaves
  // `cancelled` alone, stops when a cancel comes after it started.
  std::shared_ptr<Guarded<std::uint64_t>> cancels = std::make_shared<Guarded<std::uint64_t>>();
};

}  // namespace zembra_app::bridge
