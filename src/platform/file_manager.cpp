#include "platform/file_manager.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/open_external.h"

namespace zplatform {

namespace {

// The folder is checked again right before it is handed over: it must still
// be a folder, never a file whose program the opener would start.
void open_folder(const std::string& folder, SlotHold& hold) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) run_opener(folder, hold);
}

// The freedesktop file manager interface selects the file. Runs on the
// opening's own thread, so it may wait for the answer (bounded).
bool show_items(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_error_free(error);
    return false;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems",
                                                g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                10000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    // No file manager on the bus speaks the interface.
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

std::string file_manager_fallback_folder(const std::string& absolute_path, const std::string& home) {
  if (absolute_path.empty()) return home;
  gchar* parent = g_path_get_dirname(absolute_path.c_str());
  std::string out = parent;
  g_free(parent);
  return out;
}

std::optional<std::string> existing_canonical_path(const std::string& path) {
  // Only an absolute path names the same thing whatever our working folder;
  // a NUL would cut the path short of what the page sent.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out = real;
  std::free(real);
  struct stat st {};
  if (::stat(out.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return std::nullopt;
  return out;
}

Status show_in_file_manager(const std::string& path) {
  if (path.empty()) {
    // Nothing to select: the file manager opens at the home folder.
    return open_external(file_manager_fallback_folder("", g_get_home_dir()));
  }
  // Only what exists is shown, and the opener only ever gets a folder: the
  // parent of something that is not there may be a file, and the opener
  // would start that file's program.
  const std::optional<std::string> real = existing_canonical_path(path);
  if (!real) return {};
  gchar* uri_text = g_filename_to_uri(real->c_str(), nullptr, nullptr);
  if (uri_text == nullptr) return {};
  const std::string uri = uri_text;
  g_free(uri_text);
  const std::string fallback = file_manager_fallback_folder(*real, g_get_home_dir());
  // A desktop without the interface gets the file's folder from the opener;
  // the request and the opener count as one opening.
  return start_outside_opening([uri, fallback](SlotHold& hold) {
    if (!show_items(uri)) open_folder(fallback, hold);
  });
}

}  // namespace zplatform
