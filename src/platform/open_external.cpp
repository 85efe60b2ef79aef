#include "platform/open_external.h"

#include <glib.h>

namespace zplatform {

void open_external(const std::string& url) {
  // "--" is not understood by xdg-open; an address starting with "-" would
  // read as an option, so such text is not handed over at all.
  if (url.empty() || url[0] == '-') return;
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  // Without DO_NOT_REAP_CHILD GLib reaps the child itself; stdio goes to
  // /dev/null so the opener never writes into our terminal.
  g_spawn_async(nullptr, argv, nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL |
                                         G_SPAWN_STDIN_FROM_DEV_NULL),
                nullptr, nullptr, nullptr, nullptr);
}

}  // namespace zplatform
