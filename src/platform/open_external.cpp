#include "platform/open_external.h"

#include <sys/timerfd.h>

#include <ctime>

#include "platform/process.h"

namespace zplatform {

namespace {

// A descriptor that becomes readable once `ms` have passed.
Fd timer_after_ms(int ms) {
  Fd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
  if (!timer.valid()) return timer;
  itimerspec when{};
  when.it_value.tv_sec = ms / 1000;
  when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  if (::timerfd_settime(timer.get(), 0, &when, nullptr) != 0) timer.reset();
  return timer;
}

}  // namespace

bool fits_opener(const std::string& address) { return address.size() <= kMaxOpenedAddressBytes; }

Status start_outside_opening(std::function<void(SlotHold&)> work) {
  static ThreadSlots slots(kMaxOutsideOpenings);
  switch (start_in_slot_held(slots, std::move(work))) {
    case SlotStart::kStarted:
      return {};
    case SlotStart::kAllTaken:
      return fail(kTooManyOpenings);
    case SlotStart::kNoThread:
      break;
  }
  return fail("Das Öffnen konnte nicht gestartet werden; bitte erneut versuchen.");
}

void run_opener(const std::string& url, SlotHold& hold) {
  // "--" is not understood by xdg-open; an address starting with "-" would
  // read as an option, so such text is not handed over at all.
  if (url.empty() || url[0] == '-' || !fits_opener(url)) return;
  // A process group of its own, stdio on /dev/null (the opener never writes
  // into our terminal), no descriptor of ours inherited.
  SpawnOptions options{{"xdg-open", url}, std::nullopt};
  options.stdout_to = Output::Null;
  options.stderr_to = Output::Null;
  auto opener = ChildProcess::spawn(options);
  if (!opener) return;
  // The opening counts while the opener starts the handler; once it has
  // ended or the time is up, it no longer does. Without a timer it counts
  // no longer than its start.
  const Fd counts = timer_after_ms(kOpeningCountsMs);
  if (counts.valid()) (void)opener->wait_exited(counts.get());
  hold.give_back();
  // Reaped whenever it ends, however long the desktop's program stays open;
  // it is never ended from here.
  (void)opener->wait();
}

Status open_external(const std::string& url) {
  if (url.empty() || url[0] == '-') return {};
  if (!fits_opener(url)) return fail(kAddressTooLong);
  return start_outside_opening([url](SlotHold& hold) { run_opener(url, hold); });
}

}  // namespace zplatform
