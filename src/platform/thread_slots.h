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

// The slot one piece of work holds. It is given back once: when the work
// says so, or at the latest when the work returns.
class SlotHold {
 public:
  explicit SlotHold(ThreadSlots& slots) : slots_(slots) {}
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() { give_back(); }
  void give_back() {
    if (!given_back_.exchange(true)) slots_.used.fetch_sub(1);
  }

 private:
  ThreadSlots& slots_;
  std::atomic<bool> given_back_{false};
};

// Runs `work` on a detached thread of its own when a slot is free; the slot
// is given back when `work` returns. An exception that leaves `work` is
// swallowed there. Never blocks.
SlotStart start_in_slot(ThreadSlots& slots, std::function<void()> work);

// The same for work that may give its slot back before it returns, through
// the hold it is handed: work that goes on waiting for something that no
// longer needs to count.
SlotStart start_in_slot_held(ThreadSlots& slots, std::function<void(SlotHold&)> work);

}  // namespace zplatform
