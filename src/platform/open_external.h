#pragma once

#include <functional>
#include <string>

#include "platform/result.h"

namespace zplatform {

// Openings handed to the system at once: openers still running, and file
// manager requests not yet answered. An opening beyond is refused, so that a
// burst of them cannot fill the process table.
constexpr int kMaxOutsideOpenings = 4;
inline constexpr char kTooManyOpenings[] =
    "Es wird gerade schon zu viel geöffnet; bitte einen Moment warten und erneut versuchen.";

// Hands an address to the desktop's default handler (the browser for web
// addresses). The address is one argument of `xdg-open`, never shell text.
// Does not wait: the opener runs on a thread of its own, which waits for it,
// so that it counts as under way until it has ended. Refused when
// `kMaxOutsideOpenings` are under way; a failure of the opener itself is
// ignored by design.
Status open_external(const std::string& url);

// Runs `work` on a thread of its own as one opening while fewer than
// `kMaxOutsideOpenings` are under way; refused otherwise, or when the system
// makes no thread.
Status start_outside_opening(std::function<void()> work);

// Runs the opener on `url` and waits until it has ended. Blocks: only for
// the work of `start_outside_opening`.
void run_opener(const std::string& url);

}  // namespace zplatform
