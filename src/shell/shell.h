#pragma once
// Our webview application shell on WebKitGTK: the main-thread event loop,
// windows with a webview, initialization scripts, the navigation callback,
// page-to-native commands with promise replies, the local origin served from
// the asset table, the opener and script evaluation queued from any thread.
//
// `App` lives for the whole process, so an `App*` is the app handle: any
// thread may copy and keep it. Work for a window is queued to the main loop
// and carried out there.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "shell/asset_table.h"
#include "shell/navigation_target.h"
#include "shell/permissions.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace zshell {

struct App;

struct Rgba {
  unsigned char r = 0, g = 0, b = 0, a = 255;
};

// One page command: its name, the named arguments as JSON text, and where
// it came from.
struct CommandCall {
  std::string command;
  std::string args_json;
  std::string window_label;
  std::string page_uri;
};

// Every call gets exactly one answer, on the main thread: a JSON value (as
// text), or a failure whose message the page's promise is rejected with. The
// reply is taken by value so a large answer can be moved to the main thread
// instead of copied.
using Responder = std::function<void(zplatform::Result<std::string> reply)>;
using CommandHandler = std::function<void(App* app, const CommandCall& call, Responder respond)>;
using NavigationCallback = std::function<bool(const NavigationTarget& target)>;
// Refuses, with a sentence for the page, an address it does not hand on.
using Opener = std::function<zplatform::Status(const std::string& url)>;
using SetupStep = std::function<zplatform::Status(App* app)>;

struct AppSettings {
  const AssetTable* assets = nullptr;
  PermissionList permissions;
  std::string data_dir;   // webview data (web storage) of this application
  std::string cache_dir;
  std::string default_icon_png;  // PNG bytes; empty for none
  Opener opener;          // hands an address to the system
  std::vector<std::string> program_commands;  // handled by `commands`
  CommandHandler commands;
  SetupStep setup;
};

struct WindowSpec {
  std::string label;
  std::string url;  // relative addresses resolve against the local origin
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool maximized = false;
  Rgba background;
  std::string init_script;  // after the shell's own scripts, main frame only
  NavigationCallback on_navigation;
};

// Sets GTK up and makes the application; fails with a reason when the
// display, the webview or its data folder cannot be had.
zplatform::Result<App*> build_app(const AppSettings& settings);

// Runs the event loop. Runs the set-up step once the loop is ready; the
// process exits with status 0 when the last window closes.
[[noreturn]] void run_app(App* app);

// Main thread only.
zplatform::Status build_window(App* app, const WindowSpec& spec);

// Any thread. False when no window has this label.
bool has_window(App* app, const std::string& label);
void request_navigation(App* app, const std::string& label, const std::string& url);
void evaluate_script(App* app, const std::string& label, const std::string& script);
zplatform::Status open_url(App* app, const std::string& url);
// Runs `fn` on the main thread after everything this thread queued there
// before, answers to page commands included; at once on the main thread.
void run_on_main_thread(std::function<void()> fn);
// The opener's scope from the permission list: the one list of addresses
// the system may be handed from the window.
const std::vector<std::string>& opener_scope(App* app);

// The shell's own scripts, injected ahead of every window's init script:
// the invoke function `window.__zembraShell.invoke(cmd, args)` and the
// opener's link handler.
const std::string& shell_page_scripts();

// The command script: the only holder of the message handler, in the script
// world `kCommandWorld`, given to top-level documents of the local origin
// only.
inline constexpr char kCommandWorld[] = "zembra-commands";
const std::string& shell_command_script();

// For tests that drive the loop themselves.
WebKitWebView* window_webview(App* app, const std::string& label);
GtkWindow* window_widget(App* app, const std::string& label);

}  // namespace zshell
