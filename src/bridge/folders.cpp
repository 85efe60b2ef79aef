/*
 * Works out the bridge's tools and output folders from platform lookups and creates them with
 * `g_mkdir_with_parents` on every call. `output_dir_path` only computes the output path, and
 * `output_dir` adds the creation step.
 */
#include "bridge/folders.h"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bridge/bridge_rules.h"
#include "platform/folders.h"

namespace zembra_app::bridge {

namespace {

const char* const kProductName = ZEMBRA_PRODUCT_NAME;

// Missing parents are made with mode 0755. A folder that already exists counts as success, so
// repeated calls are harmless.
zplatform::Result<std::string> created(std::string path) {
  if (g_mkdir_with_parents(path.c_str(), 0755) != 0) {
    return zplatform::fail("Ordner " + path + " kann nicht angelegt werden: " + std::strerror(errno));
  }
  return path;
}

}  // namespace

zplatform::Result<std::string> tools_dir() {
  gchar* path = g_build_filename(zplatform::user_data_dir().c_str(), kProductName, nullptr);
  std::string out = path;
  g_free(path);
  return created(std::move(out));
}

zplatform::Result<std::string> output_dir_path() {
  const std::string videos = zplatform::user_videos_dir();
  const char* env_home = std::getenv("HOME");
  // The user database is asked only when HOME is unset or empty.
  const auto db_home = env_home == nullptr || env_home[0] == '\0' ? zplatform::user_database_home() : std::nullopt;
  const auto home = choose_home(env_home, db_home ? db_home->c_str() : nullptr);
  // A configured videos folder alone is enough; `output_folder_from` then receives "" as the home.
  if (!home && videos.empty()) return zplatform::fail("Kein Benutzerordner bekannt");
  return output_folder_from(videos, home.value_or(""), kProductName);
}

zplatform::Result<std::string> output_dir() {
  auto path = output_dir_path();
  if (!path) return path;
  return created(std::move(*path));
}

}  // namespace zembra_app::bridge
