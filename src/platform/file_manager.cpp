#include "platform/file_manager.h"

#include <gio/gio.h>

#include "platform/open_external.h"

namespace zplatform {

namespace {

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

Status show_in_file_manager(const std::string& path) {
  if (path.empty()) {
    // Nothing to select: the file manager opens at the home folder.
    return open_external(file_manager_fallback_folder("", g_get_home_dir()));
  }
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri_text = g_file_get_uri(file);
  gchar* absolute = g_file_get_path(file);
  const std::string uri = uri_text;
  const std::string fallback = file_manager_fallback_folder(absolute ? absolute : path, g_get_home_dir());
  g_free(absolute);
  g_free(uri_text);
  g_object_unref(file);
  // A desktop without the interface gets the file's folder from the opener;
  // the request and the opener count as one opening.
  return start_outside_opening([uri, fallback] {
    if (!show_items(uri)) run_opener(fallback);
  });
}

}  // namespace zplatform
