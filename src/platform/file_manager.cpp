#include "platform/file_manager.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/open_external.h"

namespace zplatform {

namespace {

struct RevealRequest {
  std::string uri;
  std::string fallback_folder;
};

// The folder is checked again right before it is handed over: it must still
// be a folder.
void open_folder(const RevealRequest* request) {
  struct stat st {};
  if (::stat(request->fallback_folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    open_external(request->fallback_folder);
}

// The freedesktop file manager interface selects the file; a desktop
// without it gets the file's folder from the opener.
void on_show_items_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<RevealRequest*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
  } else {
    // No file manager on the bus speaks the interface.
    g_error_free(error);
    open_folder(request);
  }
  delete request;
}

void on_bus_ready(GObject*, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<RevealRequest*>(data);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (bus == nullptr) {
    g_error_free(error);
    open_folder(request);
    delete request;
    return;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", request->uri.c_str());
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, on_show_items_done, request);
  g_object_unref(bus);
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

void show_in_file_manager(const std::string& path) {
  if (path.empty()) {
    // Nothing to select: the file manager opens at the home folder.
    open_external(file_manager_fallback_folder("", g_get_home_dir()));
    return;
  }
  // Only what exists is shown, and the opener only ever gets a folder: the
  // parent of something that is not there may be a file, and the opener
  // would start that file's program.
  const std::optional<std::string> real = existing_canonical_path(path);
  if (!real) return;
  gchar* uri = g_filename_to_uri(real->c_str(), nullptr, nullptr);
  if (uri == nullptr) return;
  auto* request = new RevealRequest{uri, file_manager_fallback_folder(*real, g_get_home_dir())};
  g_free(uri);
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus_ready, request);
}

}  // namespace zplatform
