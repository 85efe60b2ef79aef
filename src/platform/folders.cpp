#include "platform/folders.h"

#include <glib.h>

namespace zplatform {

static std::string join(const char* base, const std::string& name) {
  gchar* path = g_build_filename(base, name.c_str(), nullptr);
  std::string out = path;
  g_free(path);
  return out;
}

std::string webview_data_dir(const std::string& identifier) { return join(g_get_user_data_dir(), identifier); }

std::string webview_cache_dir(const std::string& identifier) { return join(g_get_user_cache_dir(), identifier); }

}  // namespace zplatform
