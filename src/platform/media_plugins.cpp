/*
 * Prepends the "gstreamer-plugins" folder beside the running executable, found through
 * /proc/self/exe, to GST_PLUGIN_PATH, keeping any earlier value after the path separator.
 */
#include "platform/media_plugins.h"

#include <glib.h>

#include <string>

namespace zplatform {

void use_bundled_media_plugins() {
  char* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (!exe) return;
  char* exe_dir = g_path_get_dirname(exe);
  char* plugins = g_build_filename(exe_dir, "gstreamer-plugins", nullptr);
  if (g_file_test(plugins, G_FILE_TEST_IS_DIR)) {
    const char* old = g_getenv("GST_PLUGIN_PATH");
    // An unset or empty old value is dropped, so no empty entry is appended.
    const std::string value = old && *old ? std::string(plugins) + G_SEARCHPATH_SEPARATOR_S + old : plugins;
    g_setenv("GST_PLUGIN_PATH", value.c_str(), TRUE);
  }
  g_free(plugins);
  g_free(exe_dir);
  g_free(exe);
}

}  // namespace zplatform
