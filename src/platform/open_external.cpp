#include "platform/open_external.h"

#include <glib.h>

#include "platform/thread_slots.h"

namespace zplatform {

Status start_outside_opening(std::function<void()> work) {
  static ThreadSlots slots(kMaxOutsideOpenings);
  switch (start_in_slot(slots, std::move(work))) {
    case SlotStart::kStarted:
      return {};
    case SlotStart::kAllTaken:
      return fail(kTooManyOpenings);
    case SlotStart::kNoThread:
      break;
  }
  return fail("Das Öffnen konnte nicht gestartet werden; bitte erneut versuchen.");
}

void run_opener(const std::string& url) {
  // "--" is not understood by xdg-open; an address starting with "-" would
  // read as an option, so such text is not handed over at all.
  if (url.empty() || url[0] == '-') return;
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  // Stdio goes to /dev/null so the opener never writes into our terminal.
  g_spawn_sync(nullptr, argv, nullptr,
               static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL |
                                        G_SPAWN_STDIN_FROM_DEV_NULL),
               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

Status open_external(const std::string& url) {
  if (url.empty() || url[0] == '-') return {};
  return start_outside_opening([url] { run_opener(url); });
}

}  // namespace zplatform
