#pragma once
// Detached threads for work that must not wait behind other work (each
// portal request, each save), with a bound on how many run at once, so that
// a page cannot start threads without end.

#include <atomic>
#include <functional>

namespace zplatform {

// How many threads of one kind run; lives as long as the process (detached
// threads may outlive everything else), so keep it in static storage.
struct ThreadSlots {
  explicit ThreadSlots(int limit) : limit(limit) {}
  const int limit;
  std::atomic<int> used{0};
};

enum class SlotStart { kStarted, kAllTaken, kNoThread };

// Runs `work` on a detached thread of its own when a slot is free; the slot
// is given back when `work` returns. An exception that leaves `work` is
// swallowed there. Never blocks.
SlotStart start_in_slot(ThreadSlots& slots, std::function<void()> work);

}  // namespace zplatform
