/* The reference for the app's window: a bare WebKitGTK window that serves the
 * files of a folder from a custom scheme, nothing else.
 *
 * Usage: bare_window FOLDER PAGE [never|on-demand|always]
 *   PAGE is a path below FOLDER, or "empty" for an empty page.
 * Prints "loaded_ms=…" (time from the start of main to the load of the page
 * it ends on) and stays open until it is terminated. */

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static gint64 started;
static const char* folder;
static const char* final_page;

static const char* content_type(const char* path) {
  static const struct { const char* ext; const char* type; } types[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".svg", "image/svg+xml"},
      {".mp3", "audio/mpeg"}, {".mp4", "video/mp4"}, {".json", "application/json"},
      {".webmanifest", "application/manifest+json"}};
  const char* dot = strrchr(path, '.');
  for (size_t i = 0; dot && i < G_N_ELEMENTS(types); ++i)
    if (strcmp(dot, types[i].ext) == 0) return types[i].type;
  return "application/octet-stream";
}

static void on_request(WebKitURISchemeRequest* request, gpointer unused) {
  (void)unused;
  const char* path = webkit_uri_scheme_request_get_path(request);
  gchar* contents = NULL;
  gsize size = 0;
  if (strcmp(path, "/empty") == 0) {
    contents = g_strdup("<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body></body></html>");
    size = strlen(contents);
  } else if (strstr(path, "..") == NULL) {
    gchar* file = g_build_filename(folder, path, NULL);
    g_file_get_contents(file, &contents, &size, NULL);
    g_free(file);
  }
  if (contents == NULL) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new_take(contents, size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)size);
  webkit_uri_scheme_response_set_status(response, 200, NULL);
  webkit_uri_scheme_response_set_content_type(response, strcmp(path, "/empty") == 0 ? "text/html" : content_type(path));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer unused) {
  (void)unused;
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == NULL || !g_str_has_suffix(uri, final_page)) return;
  printf("loaded_ms=%.1f\n", (double)(g_get_monotonic_time() - started) / 1000.0);
  fflush(stdout);
}

static gboolean on_terminate(gpointer unused) {
  (void)unused;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  started = g_get_monotonic_time();
  if (argc < 3) {
    fprintf(stderr, "usage: %s FOLDER PAGE [never|on-demand|always]\n", argv[0]);
    return 2;
  }
  folder = argv[1];
  const int empty = strcmp(argv[2], "empty") == 0;
  const char* page = empty ? "/empty" : argv[2];
  /* A start page that forwards ends on the page it names; the app's does. */
  final_page = empty ? "/empty" : (argc > 4 ? argv[4] : page);
  WebKitHardwareAccelerationPolicy policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  if (argc > 3 && strcmp(argv[3], "always") == 0) policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  if (argc > 3 && strcmp(argv[3], "on-demand") == 0) policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;

  gtk_init(&argc, &argv);
  g_unix_signal_add(SIGTERM, on_terminate, NULL);
  g_unix_signal_add(SIGINT, on_terminate, NULL);

  gchar* data = g_dir_make_tmp("bare-window-XXXXXX", NULL);
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", data, NULL);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, "bare", on_request, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, policy);
  WebKitWebView* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, NULL));
  g_object_unref(settings);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);

  /* The size and state of the app's main window. */
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_window_maximize(GTK_WINDOW(window));
  gtk_widget_show_all(window);

  gchar* uri = g_strconcat("bare://localhost", page[0] == '/' ? "" : "/", page, NULL);
  webkit_web_view_load_uri(view, uri);
  g_free(uri);
  gtk_main();

  g_object_unref(context);
  /* The web process may still write to the data folder while it goes; the
   * bench gives each run a temporary folder of its own and clears it. */
  g_free(data);
  return 0;
}
