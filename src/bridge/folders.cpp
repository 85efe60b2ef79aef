#include "bridge/folders.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bridge/bridge_rules.h"

namespace zembra_app::bridge {

namespace {

const char* const kProductName = ZEMBRA_PRODUCT_NAME;

std::optional<std::string> database_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

zplatform::Result<std::string> created(std::string path) {
  if (g_mkdir_with_parents(path.c_str(), 0755) != 0) {
    return zplatform::fail("Ordner " + path + " kann nicht angelegt werden: " + std::strerror(errno));
  }
  return path;
}

}  // namespace

zplatform::Result<std::string> tools_dir() {
  // GLib falls back to the home folder of the user database, never to the
  // shared temporary folder, when neither XDG_DATA_HOME nor HOME is set.
  gchar* path = g_build_filename(g_get_user_data_dir(), kProductName, nullptr);
  std::string out = path;
  g_free(path);
  return created(std::move(out));
}

zplatform::Result<std::string> output_dir_path() {
  const char* videos = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
  const char* env_home = std::getenv("HOME");
  const auto db_home = env_home == nullptr || env_home[0] == '\0' ? database_home() : std::nullopt;
  const auto home = choose_home(env_home, db_home ? db_home->c_str() : nullptr);
  if (!home && (videos == nullptr || videos[0] == '\0')) return zplatform::fail("Kein Benutzerordner bekannt");
  return output_folder_from(videos ? videos : "", home.value_or(""), kProductName);
}

zplatform::Result<std::string> output_dir() {
  auto path = output_dir_path();
  if (!path) return path;
  return created(std::move(*path));
}

}  // namespace zembra_app::bridge
