#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/result.h"
#include "platform/thread_slots.h"

namespace zplatform {

// Openings that count at once: openers started in the last
// `kOpeningCountsMs`, and file manager requests not yet answered. An opening
// beyond is refused, so that a burst of them cannot fill the process table.
constexpr int kMaxOutsideOpenings = 4;
inline constexpr char kTooManyOpenings[] =
    "Es wird gerade schon zu viel geöffnet; bitte einen Moment warten und erneut versuchen.";

// How long a started opener counts. On a desktop that xdg-open does not know
// (openbox, i3 and others) it runs the handler in the foreground and returns
// only when the browser or mail program it started is closed; an opening
// that counted for that long would hold back every later one.
constexpr int kOpeningCountsMs = 3000;

// The longest address handed to the system: the system takes at most
// 128 KiB as one argument of a program, and real addresses (a mail with its
// whole text included) stay far below this.
constexpr std::size_t kMaxOpenedAddressBytes = 32 * 1024;
inline constexpr char kAddressTooLong[] =
    "Diese Adresse ist zu lang, um sie zu öffnen (höchstens 32 KiB).";

// Whether `address` is short enough to be handed to the system at all.
bool fits_opener(const std::string& address);

// Hands an address to the desktop's default handler (the browser for web
// addresses). The address is one argument of `xdg-open`, never shell text.
// Does not wait: the opener runs on a thread of its own, which reaps it
// whenever it ends. Refused with a sentence when the address is too long
// for the system, or when `kMaxOutsideOpenings` count at this moment; a
// failure of the opener itself is ignored by design.
Status open_external(const std::string& url);

// Runs `work` on a thread of its own as one opening while fewer than
// `kMaxOutsideOpenings` count; refused otherwise, or when the system makes
// no thread. The opening counts until `work` returns or gives its hold back.
Status start_outside_opening(std::function<void(SlotHold&)> work);

// Starts the opener on `url`, gives `hold` back once the opener has ended or
// `kOpeningCountsMs` have passed, and returns once it has reaped the opener.
// Blocks: only for the work of `start_outside_opening`.
void run_opener(const std::string& url, SlotHold& hold);

}  // namespace zplatform
