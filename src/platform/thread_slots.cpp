/*
 * Runs work on detached threads only while a ThreadSlots counter is below its limit; each thread's
 * SlotHold frees its slot.
 */
#include "platform/thread_slots.h"

#include <system_error>
#include <thread>

namespace zplatform {

SlotStart start_in_slot(ThreadSlots& slots, std::function<void()> work) {
  return start_in_slot_held(slots, [work = std::move(work)](SlotHold&) { work(); });
}

SlotStart start_in_slot_held(ThreadSlots& slots, std::function<void(SlotHold&)> work) {
  // Reserving before checking means racing callers cannot both take the last slot: with limit 2
  // and used 2, fetch_add returns 2, so this caller undoes it.
  if (slots.used.fetch_add(1) >= slots.limit) {
    slots.used.fetch_sub(1);
    return SlotStart::kAllTaken;
  }
  try {
    std::thread([&slots, work = std::move(work)] {
      SlotHold hold(slots);
      try {
        work(hold);
      } catch (...) {
        // Nothing leaves a thread's entry function.
      }
    }).detach();
  } catch (const std::system_error&) {
    slots.used.fetch_sub(1);
    return SlotStart::kNoThread;
  }
  return SlotStart::kStarted;
}

}  // namespace zplatform
