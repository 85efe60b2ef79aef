/*
 * Builds this application's folder paths from GLib's XDG lookups, and reads the user database's
 * home folder through getpwuid_r with a buffer sized by sysconf.
 */
#include "platform/folders.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace zplatform {

// g_build_filename joins with one separator: base "/home/u/.local/share" and name "app" give
// "/home/u/.local/share/app". GLib's string is copied, then freed.
static std::string join(const char* base, const std::string& name) {
  gchar* path = g_build_filename(base, name.c_str(), nullptr);
  std::string out = path;
  g_free(path);
  return out;
}

std::string webview_data_dir(const std::string& identifier) { return join(g_get_user_data_dir(), identifier); }

std::string webview_cache_dir(const std::string& identifier) { return join(g_get_user_cache_dir(), identifier); }

std::string user_data_dir() { return g_get_user_data_dir(); }

std::string user_videos_dir() {
  const char* videos = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
  return videos ? videos : "";
}

std::optional<std::string> user_database_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it knows no limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace zplatform
