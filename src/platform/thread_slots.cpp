#include "platform/thread_slots.h"

#include <system_error>
#include <thread>

namespace zplatform {

SlotStart start_in_slot(ThreadSlots& slots, std::function<void()> work) {
  if (slots.used.fetch_add(1) >= slots.limit) {
    slots.used.fetch_sub(1);
    return SlotStart::kAllTaken;
  }
  try {
    std::thread([&slots, work = std::move(work)] {
      try {
        work();
      } catch (...) {
        // Nothing leaves a thread's entry function.
      }
      slots.used.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    slots.used.fetch_sub(1);
    return SlotStart::kNoThread;
  }
  return SlotStart::kStarted;
}

}  // namespace zplatform
