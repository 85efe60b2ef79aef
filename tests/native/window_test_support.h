#pragma once
// Helpers for tests that drive a real WebKitGTK window in-process.

#include <functional>
#include <string>

#include "shell/shell.h"

namespace wtest {

inline bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Makes the application of a window test; nullptr, after saying why on
// standard error, when there is no display.
zshell::App* start_app(const zshell::AppSettings& settings);

// Iterates the main loop until `done` or the time is up.
bool run_until(const std::function<bool()>& done, int timeout_ms = 10000);

// Evaluates `js` (an expression or async function body result) in the
// window and gives JSON.stringify of its value, or "!error: …", or
// "!timeout". A late answer after a time-out is dropped safely. `world`
// names a script world other than the page's own.
std::string eval_json(WebKitWebView* view, const std::string& js, int timeout_ms = 10000,
                      const char* world = nullptr);

// Waits until the view has finished loading an address for which `match`
// holds.
bool wait_for_load(WebKitWebView* view, const std::function<bool(const std::string&)>& match,
                   int timeout_ms = 10000);

// Red, green, blue of one pixel of a snapshot of the visible view; false
// when the pixel is outside it or no snapshot came within the time.
bool sample_pixel(WebKitWebView* view, int x, int y, unsigned char rgb[3], int timeout_ms = 10000);

// Writes a PNG of the visible view (test artefacts for a person to look at).
bool save_snapshot(WebKitWebView* view, const std::string& png_path);

}  // namespace wtest
