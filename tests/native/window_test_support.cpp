/*
 * Test helpers that drive a WebKitGTK view by spinning the default GLib main context until a
 * condition holds or a time-out passes. eval_json, wait_for_load and snapshot each start or watch
 * asynchronous WebKit work and then poll it through run_until. Each asynchronous callback gets a
 * heap copy of a shared_ptr to a result record, so the record outlives the waiting function when
 * the answer comes late. sample_pixel and save_snapshot own the cairo surface that snapshot
 * returns and destroy it.
 */
#include "window_test_support.h"

#include "until.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace wtest {

zshell::App* start_app(const zshell::AppSettings& settings) {
  auto app = zshell::build_app(settings);
  // On success the built application is returned; otherwise the error text is printed to standard
  // error.
  if (app) return *app;
  std::fprintf(stderr, "no display for the window tests: %s\n", app.error().c_str());
  return nullptr;
}

bool run_until(const std::function<bool()>& done, int timeout_ms) {
  return ttest::until(done, timeout_ms, [] {
    // The iteration does not block, and the 1 ms sleep keeps the loop from spinning the CPU while
    // no events are pending.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  });
}

std::string eval_json(WebKitWebView* view, const std::string& js, int timeout_ms, const char* world) {
  // Shared with the callback: an answer that comes after the time-out still
  // has somewhere to go once this function has returned.
  struct Result {
    bool done = false;
    std::string text;
  };
  auto result = std::make_shared<Result>();
  // The async wrapper awaits promises before stringifying, so js "1+1" yields the text 2, and a
  // promise of [1] yields [1].
  const std::string body = "return (async () => JSON.stringify(await (" + js + ")))();";
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, world, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        // Taking back the heap shared_ptr drops the callback's reference when it returns, so the
        // record is freed by whichever side finishes last.
        std::unique_ptr<std::shared_ptr<Result>> held(static_cast<std::shared_ptr<Result>*>(data));
        Result& r = **held;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value == nullptr) {
          r.text = std::string("!error: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        } else {
          // JSON.stringify gives undefined for values such as functions, and that becomes the text
          // "undefined".
          char* s = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_string(value);
          r.text = s ? s : "undefined";
          g_free(s);
          g_object_unref(value);
        }
        r.done = true;
      },
      new std::shared_ptr<Result>(result));
  // After a time-out the callback still holds its own reference and writes into a record nobody
  // reads.
  if (!run_until([&] { return result->done; }, timeout_ms)) return "!timeout";
  return result->text;
}

bool wait_for_load(WebKitWebView* view, const std::function<bool(const std::string&)>& match, int timeout_ms) {
  return run_until(
      [&] {
        const char* uri = webkit_web_view_get_uri(view);
        return !webkit_web_view_is_loading(view) && uri != nullptr && match(uri);
      },
      timeout_ms);
}

namespace {

// Shared with the callback, like eval_json's result: a picture that comes
// after the time-out is released there.
struct Shot {
  bool done = false;
  bool abandoned = false;
  cairo_surface_t* surface = nullptr;
};

cairo_surface_t* snapshot(WebKitWebView* view, int timeout_ms) {
  auto shot = std::make_shared<Shot>();
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Shot>> held(static_cast<std::shared_ptr<Shot>*>(data));
        Shot& s = **held;
        s.surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        s.done = true;
        // The waiter has already returned nullptr, so nobody else will release this surface.
        if (s.abandoned && s.surface != nullptr) {
          cairo_surface_destroy(s.surface);
          s.surface = nullptr;
        }
      },
      new std::shared_ptr<Shot>(shot));
  if (!run_until([&] { return shot->done; }, timeout_ms)) {
    shot->abandoned = true;
    return nullptr;
  }
  return shot->surface;
}

}  // namespace

bool sample_pixel(WebKitWebView* view, int x, int y, unsigned char rgb[3], int timeout_ms) {
  cairo_surface_t* surface = snapshot(view, timeout_ms);
  if (surface == nullptr) return false;
  cairo_surface_flush(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const bool inside = x < cairo_image_surface_get_width(surface) && y < cairo_image_surface_get_height(surface);
  // A pixel outside the surface leaves rgb untouched and returns false.
  if (inside) {
    // ARGB32 in native byte order: B, G, R, A on little-endian machines.
    const unsigned char* px = data + y * stride + x * 4;
    rgb[0] = px[2];
    rgb[1] = px[1];
    rgb[2] = px[0];
  }
  cairo_surface_destroy(surface);
  return inside;
}

bool save_snapshot(WebKitWebView* view, const std::string& png_path) {
  cairo_surface_t* surface = snapshot(view, 10000);
  if (surface == nullptr) return false;
  gchar* dir = g_path_get_dirname(png_path.c_str());
  // Making the folder first lets a path in a new folder be written; a mkdir failure shows up as a
  // failed PNG write.
  g_mkdir_with_parents(dir, 0755);
  g_free(dir);
  const bool ok = cairo_surface_write_to_png(surface, png_path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace wtest
