#include "shell/shell.h"

#include "platform/fail_fast.h"
#include "platform/media_plugins.h"
#include "platform/random_token.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "shell/command_message.h"
#include "shell/local_origin.h"

namespace zshell {

namespace {

struct Window {
  App* app = nullptr;
  std::string label;
  GtkWindow* widget = nullptr;
  WebKitWebView* view = nullptr;
  NavigationCallback on_navigation;
  // The document the view shows now, as load-changed reported it, and the
  // token its command script was given (empty: no document may command).
  std::string committed_uri;
  std::string token;
  // Set for a window that a page opened: the label of the window it came
  // from. Its documents never command anything, and it closes with that
  // window.
  std::string opener_label;
  // When the window last loaded its document again after its web process
  // had gone (see on_web_process_terminated).
  gint64 revived_at_us = 0;
};

}  // namespace

struct App {
  AppSettings settings;
  WebKitWebContext* context = nullptr;
  std::mutex windows_lock;  // guards `windows`; other threads only look labels up
  std::map<std::string, Window*> windows;
};

namespace {

Window* find_window(App* app, const std::string& label) {
  std::lock_guard<std::mutex> lock(app->windows_lock);
  auto it = app->windows.find(label);
  return it == app->windows.end() ? nullptr : it->second;
}

// The thread that set GTK up and runs its loop.
std::thread::id g_main_thread;

bool is_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// Queues `fn` to the main loop. g_main_context_invoke would run it at once on
// any thread that can take the context while the loop sleeps, so an idle
// source is used instead.
void queue_to_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
          // Nothing may unwind into GLib.
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `fn` on the main thread: right away when already there.
void on_main_thread(std::function<void()> fn) {
  if (!is_main_thread()) {
    queue_to_main(std::move(fn));
    return;
  }
  try {
    fn();
  } catch (...) {
    // Nothing may unwind into GLib.
  }
}

std::string resolve_address(const std::string& url) {
  if (url.find(':') != std::string::npos) return url;
  return std::string(kLocalOrigin) + "/" + (url.empty() || url[0] != '/' ? url : url.substr(1));
}

// ---- local origin --------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
  App* app = static_cast<App*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<LocalAnswer> answer;
  try {
    if (app->settings.assets != nullptr) answer = answer_local_request(*app->settings.assets, uri);
  } catch (...) {
    answer.reset();  // out of memory: the request still gets its one answer
  }
  if (!answer) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* held = new std::string(std::move(answer->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- navigation ----------------------------------------------------------

// An allowed new-window request opens a window of its own (on_create).
void apply_decision(Window* w, WebKitPolicyDecision* decision, const NavigationTarget& target) {
  bool allow = false;
  try {
    allow = w->on_navigation(target);
  } catch (...) {
    allow = false;
  }
  if (!allow) webkit_policy_decision_ignore(decision);
  else webkit_policy_decision_use(decision);
}

// An unprompted load while our own document is shown is either that
// document moving on by script, or a frame inside it; the webview does not
// say which. A document without frames can only mean itself, so it is
// asked (in the command world, out of the page's reach) and the decision
// waits for the answer, bounded in time.
struct HeldDecision {
  App* app;
  std::string label;
  std::string token;  // of the document asked
  WebKitPolicyDecision* decision;
  NavigationTarget target;
  bool done = false;
};

constexpr guint kFrameQuestionMs = 2000;

void finish_held(const std::shared_ptr<HeldDecision>& held, bool no_frames) {
  if (held->done) return;
  held->done = true;
  Window* w = find_window(held->app, held->label);
  if (w == nullptr) {
    webkit_policy_decision_ignore(held->decision);
  } else {
    // Only for the document that was asked, still shown in the same window.
    if (no_frames && w->token == held->token) held->target.unprompted = false;
    apply_decision(w, held->decision, held->target);
  }
  g_object_unref(held->decision);
}

void ask_for_frames(Window* w, WebKitPolicyDecision* decision, NavigationTarget target) {
  auto held = std::make_shared<HeldDecision>(
      HeldDecision{w->app, w->label, w->token, WEBKIT_POLICY_DECISION(g_object_ref(decision)), std::move(target)});
  webkit_web_view_evaluate_javascript(
      w->view, "window.frames.length", -1, kCommandWorld, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<HeldDecision>> held(static_cast<std::shared_ptr<HeldDecision>*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        const bool no_frames = value != nullptr && jsc_value_is_number(value) && jsc_value_to_int32(value) == 0;
        if (value != nullptr) g_object_unref(value);
        finish_held(*held, no_frames);
      },
      new std::shared_ptr<HeldDecision>(held));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kFrameQuestionMs,
      [](gpointer data) -> gboolean {
        finish_held(*static_cast<std::shared_ptr<HeldDecision>*>(data), false);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<HeldDecision>(held),
      [](gpointer data) { delete static_cast<std::shared_ptr<HeldDecision>*>(data); });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer user_data) {
  Window* w = static_cast<Window*>(user_data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The last word on the window's own document: a page's script moving
    // the window to a blob: address of its making is a navigation like a
    // frame's load of one, which the navigation callback cannot tell apart.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    const NavigationTarget target = navigation_target_of(uri != nullptr ? uri : "");
    if (target.parsed && may_be_window_document(target.scheme)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!w->on_navigation || uri == nullptr) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  try {
    // An address that does not parse goes to the callback too, marked so,
    // for it to decide; it must not slip past it.
    NavigationTarget target = navigation_target_of(uri);
    target.redirect = webkit_navigation_action_is_redirect(action);
    target.unprompted = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER &&
                        !webkit_navigation_action_is_user_gesture(action) &&
                        !webkit_navigation_action_is_redirect(action);
    if (target.unprompted && !is_local_page(uri) && !w->token.empty() && is_local_page(w->committed_uri)) {
      ask_for_frames(w, decision, std::move(target));
      return TRUE;
    }
    apply_decision(w, decision, target);
  } catch (...) {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Each committed document of the local origin gets a fresh token for its
// command script; every other document gets none. A message counts only
// with the token of the document committed now, so a leaving document, one
// that redirected here, or a frame cannot command anything. Documents of
// the local origin in windows that a page opened get an empty token, which
// tells their command script to refuse calls at once instead of waiting.
void hand_out_token(Window* w, WebKitWebView* view, const char* uri) {
  w->committed_uri = uri != nullptr ? uri : "";
  w->token.clear();
  if (!is_local_page(w->committed_uri)) return;
  if (w->opener_label.empty()) {
    auto token = zplatform::random_token();
    if (token) w->token = *token;  // else no commands for this document rather than a guessable token
  }
  const std::string js = "(function (t) { if (window.__zembraToken) window.__zembraToken(t);"
                         " else window.__zembraEarlyToken = t; })('" + w->token + "')";
  webkit_web_view_evaluate_javascript(view, js.c_str(), -1, kCommandWorld, nullptr, nullptr, nullptr, nullptr);
}

// Our pages copy customer links without a fresh click (at the end of a
// delivery), which needs script access to the clipboard; remote pages shown
// in the window never get it.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer user_data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  Window* w = static_cast<Window*>(user_data);
  const char* uri = webkit_web_view_get_uri(view);
  hand_out_token(w, view, uri);
  webkit_settings_set_javascript_can_access_clipboard(webkit_web_view_get_settings(view),
                                                      uri != nullptr && is_local_page(uri));
}

// A navigation we cancelled must not turn into WebKit's own error page.
// WebKit follows a server's redirect to a data: address without asking the
// navigation callback, and only then fails the load, after it has already
// put an empty document of the redirecting page in place of the one shown;
// its error page would then show at the redirect's address. Instead the
// window goes back to the page it showed, which the back-forward cache keeps
// with its state.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar*, GError* error, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    if (webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
    return TRUE;
  }
  return g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
}

// A web process that ends under a window leaves it empty until the program
// is restarted; a server's redirect to a file: address does that to the
// process showing our page. Our page is loaded again (its session storage,
// which the sign-in keeps its verifier in, lives outside that process); a
// process that keeps ending is not started again and again.
constexpr gint64 kReviveAgainAfterUs = 10 * G_USEC_PER_SEC;

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer user_data) {
  Window* w = static_cast<Window*>(user_data);
  if (!is_local_page(w->committed_uri)) return;
  const gint64 now = g_get_monotonic_time();
  if (w->revived_at_us != 0 && now - w->revived_at_us < kReviveAgainAfterUs) return;
  w->revived_at_us = now;
  webkit_web_view_load_uri(view, w->committed_uri.c_str());
}

// ---- drops from the desktop ---------------------------------------------
// WebKit would navigate to a file dropped from outside and the application
// page would be lost. The shell takes such drops itself and does nothing
// with them; drags that start inside the page are left to WebKit.

bool from_outside(GdkDragContext* context) { return gtk_drag_get_source_widget(context) == nullptr; }

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!from_outside(context)) return FALSE;
  gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!from_outside(context)) return FALSE;
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

// ---- commands ------------------------------------------------------------

Responder make_responder(WebKitScriptMessageReply* reply, JSCContext* js) {
  // Holds its own references until the one answer has been given. The last
  // copy of a responder may die on any thread; the references are released,
  // and a call that was never answered is refused, on the main thread.
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    bool done = false;
    Pending(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() {
      WebKitScriptMessageReply* r = reply;
      JSCContext* c = js;
      const bool answered = done;
      on_main_thread([r, c, answered] {
        if (!answered) webkit_script_message_reply_return_error_message(r, "keine Antwort");
        webkit_script_message_reply_unref(r);
        g_object_unref(c);
      });
    }
  };
  auto pending = std::make_shared<Pending>(reply, js);
  return [pending](zplatform::Result<std::string> reply) {
    on_main_thread([pending, reply = std::move(reply)]() mutable {
      if (pending->done) return;  // exactly one answer per call
      pending->done = true;
      if (reply) {
        JSCValue* value = jsc_value_new_string(pending->js, reply->c_str());
        // The script value holds its own copy; ours goes before WebKit
        // serializes the value for the page, so a large answer is not held
        // three times over.
        std::string().swap(*reply);
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(pending->reply, reply.error().c_str());
      }
    });
  };
}

void handle_shell_command(App* app, const CommandCall& call, const nlohmann::json& args, const Responder& respond) {
  if (call.command == kOpenUrlCommand) {
    // The system gets the scheme as the scope writes it.
    const std::string url = with_lower_case_scheme(args.value("url", ""));
    const zplatform::Status opened = open_url(app, url);
    if (opened) respond(std::string("null"));
    else respond(zplatform::fail(opened.error()));
    return;
  }
  respond(zplatform::fail("Befehl wird nicht unterstützt: " + call.command));
}

std::string string_property(JSCValue* object, const char* name, bool* is_string) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  *is_string = v != nullptr && jsc_value_is_string(v);
  std::string out;
  if (*is_string) {
    char* text = jsc_value_to_string(v);
    out = text ? text : "";
    g_free(text);
  }
  if (v != nullptr) g_object_unref(v);
  return out;
}

bool same_token(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
  Window* w = static_cast<Window*>(user_data);
  App* app = w->app;
  Responder respond = make_responder(reply, jsc_value_get_context(value));
  try {
    // The sender first, before anything of the message is read: only the
    // command script of the document committed now holds its token.
    bool is_string = false;
    const std::string token = jsc_value_is_object(value) ? string_property(value, "t", &is_string) : std::string();
    if (!is_string || w->token.empty() || !same_token(token, w->token) || !is_local_page(w->committed_uri)) {
      respond(zplatform::fail("nicht erlaubt"));
      return TRUE;
    }
    const std::string text = string_property(value, "m", &is_string);
    if (!is_string) {
      respond(zplatform::fail("ungültiger Aufruf"));
      return TRUE;
    }
    auto message = read_command_message(text);
    if (!message) {
      respond(zplatform::fail(message.error()));
      return TRUE;
    }
    CommandCall call{std::move(message->command), std::move(message->args_json), w->label, w->committed_uri};
    const auto& own = app->settings.program_commands;
    if (std::find(own.begin(), own.end(), call.command) != own.end()) {
      if (app->settings.commands) app->settings.commands(app, call, respond);
      else respond(zplatform::fail("unbekannter Befehl: " + call.command));
      return TRUE;
    }
    const nlohmann::json args = nlohmann::json::parse(call.args_json);
    const std::string url = args.contains("url") && args["url"].is_string() ? args["url"].get<std::string>() : "";
    if (!command_allowed(app->settings.permissions, call.command, call.window_label, call.page_uri, url)) {
      respond(zplatform::fail("nicht erlaubt: " + call.command));
      return TRUE;
    }
    handle_shell_command(app, call, args, respond);
  } catch (const std::exception& e) {
    respond(zplatform::fail(e.what()));
  } catch (...) {
    respond(zplatform::fail("interner Fehler"));
  }
  return TRUE;
}

// ---- windows -------------------------------------------------------------

void on_window_destroy(GtkWidget*, gpointer user_data) {
  Window* w = static_cast<Window*>(user_data);
  App* app = w->app;
  bool last = false;
  std::vector<GtkWindow*> opened;
  {
    std::lock_guard<std::mutex> lock(app->windows_lock);
    app->windows.erase(w->label);
    for (const auto& [label, other] : app->windows)
      if (other->opener_label == w->label) opened.push_back(other->widget);
    last = app->windows.empty();
  }
  // Windows this one's pages opened go with it.
  for (GtkWindow* widget : opened) gtk_widget_destroy(GTK_WIDGET(widget));
  // Nothing may call back with the record once it is gone.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  queue_to_main([w] { delete w; });
  // Tests drive the loop themselves; only a running gtk_main is ended.
  if (last && gtk_main_level() > 0) gtk_main_quit();
}

void apply_background(GtkWindow* window, WebKitWebView* view, Rgba c) {
  GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
  webkit_web_view_set_background_color(view, &rgba);
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: #%02X%02X%02X; }", c.r, c.g, c.b);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// Every window draws without GPU compositing. Where there is no GPU, WebKit
// would composite through Mesa's software renderer: its threads redraw the
// whole window every frame, and it doubles the start-up time and adds about
// 190 MB to the process tree (the bench shows it). Asking which renderer is
// there would load the GL driver into this process, which alone costs more
// memory than the rest of the shell, so the one mode is used everywhere: the
// pages look the same on every machine and as they are tested. What the
// operator page gives up is small: the logo's turn is drawn without
// perspective and the zoom pill's backdrop blur is not drawn (its dark
// background keeps it legible); video plays as before.
WebKitSettings* new_view_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

void set_default_icon(const std::string& png) {
  if (png.empty()) return;
  GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  // An icon that does not load leaves the windows without one.
  if (icon != nullptr) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
}

// ---- windows that pages open --------------------------------------------

void connect_view_signals(Window* w);

gboolean on_popup_ready(WebKitWebView*, gpointer user_data) {
  Window* w = static_cast<Window*>(user_data);
  GdkRectangle geometry{0, 0, 0, 0};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(w->view), &geometry);
  if (geometry.width > 0 && geometry.height > 0) gtk_window_resize(w->widget, geometry.width, geometry.height);
  gtk_widget_show_all(GTK_WIDGET(w->widget));
  return FALSE;
}

void on_popup_close(WebKitWebView*, gpointer user_data) {
  gtk_widget_destroy(GTK_WIDGET(static_cast<Window*>(user_data)->widget));
}

// `window.open` of an address the policy lets through opens it in a window
// of its own, as a browser would.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction*, gpointer user_data) {
  Window* from = static_cast<Window*>(user_data);
  App* app = from->app;
  static unsigned next = 0;
  auto* w = new Window;  // lives as long as its widget; see on_window_destroy
  w->app = app;
  w->label = from->label + "/" + std::to_string(++next);
  w->on_navigation = from->on_navigation;
  w->opener_label = from->opener_label.empty() ? from->label : from->opener_label;
  w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view));
  connect_view_signals(w);
  g_signal_connect(w->view, "ready-to-show", G_CALLBACK(on_popup_ready), w);
  g_signal_connect(w->view, "close", G_CALLBACK(on_popup_close), w);
  w->widget = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_default_size(w->widget, 1024, 768);
  if (const char* title = gtk_window_get_title(from->widget)) gtk_window_set_title(w->widget, title);
  gtk_container_add(GTK_CONTAINER(w->widget), GTK_WIDGET(w->view));
  g_signal_connect(w->widget, "destroy", G_CALLBACK(on_window_destroy), w);
  {
    std::lock_guard<std::mutex> lock(app->windows_lock);
    app->windows[w->label] = w;
  }
  return GTK_WIDGET(w->view);
}

void connect_view_signals(Window* w) {
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
}

}  // namespace

zplatform::Result<App*> build_app(const AppSettings& settings) {
  // Web processes inherit the environment, so the plugin path is set before
  // GTK and WebKit start anything.
  zplatform::use_bundled_media_plugins();
  int argc = 0;
  char** argv = nullptr;
  if (!gtk_init_check(&argc, &argv)) return zplatform::fail("keine Anzeige verfügbar (GTK konnte nicht initialisiert werden)");
  g_main_thread = std::this_thread::get_id();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", settings.data_dir.c_str(), "base-cache-directory", settings.cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (context == nullptr) return zplatform::fail("WebKit-Kontext konnte nicht erstellt werden");
  auto* app = new App;  // lives as long as the process: the app handle
  app->settings = settings;
  app->context = context;
  const std::string scheme(kSchemeWord);
  webkit_web_context_register_uri_scheme(app->context, scheme.c_str(), on_scheme_request, app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  set_default_icon(settings.default_icon_png);
  return app;
}

void run_app(App* app) {
  // Queued, so the set-up step runs once the loop is running.
  queue_to_main([app] {
    zplatform::Status done;
    try {
      if (app->settings.setup) done = app->settings.setup(app);
    } catch (const std::exception& e) {
      done = zplatform::fail(e.what());
    }
    if (!done) zplatform::fail_fast("Fenster konnte nicht eingerichtet werden", done.error());
  });
  gtk_main();
  std::exit(0);
}

zplatform::Status build_window(App* app, const WindowSpec& spec) {
  if (find_window(app, spec.label) != nullptr) return zplatform::fail("ein Fenster \"" + spec.label + "\" gibt es schon");
  auto* w = new Window;  // lives as long as its widget; see on_window_destroy
  w->app = app;
  w->label = spec.label;
  w->on_navigation = spec.on_navigation;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  {
    const std::string ours = std::string(kLocalOrigin) + "/*";
    const char* allow[] = {ours.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new_for_world(
        shell_command_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kCommandWorld, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  for (const std::string* src : {&shell_page_scripts(), &spec.init_script}) {
    if (src->empty()) continue;
    WebKitUserScript* script = webkit_user_script_new(src->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "zembra", kCommandWorld);
  g_signal_connect(content, "script-message-with-reply-received::zembra", G_CALLBACK(on_script_message), w);

  WebKitSettings* view_settings = new_view_settings();
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->context,
                                         "user-content-manager", content, "settings", view_settings, nullptr));
  g_object_unref(view_settings);
  g_object_unref(content);
  connect_view_signals(w);

  w->widget = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w->widget, spec.title.c_str());
  gtk_window_set_default_size(w->widget, spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(w->widget, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  apply_background(w->widget, w->view, spec.background);
  gtk_container_add(GTK_CONTAINER(w->widget), GTK_WIDGET(w->view));
  g_signal_connect(w->widget, "destroy", G_CALLBACK(on_window_destroy), w);
  {
    std::lock_guard<std::mutex> lock(app->windows_lock);
    app->windows[spec.label] = w;
  }
  if (spec.maximized) gtk_window_maximize(w->widget);
  gtk_widget_show_all(GTK_WIDGET(w->widget));
  webkit_web_view_load_uri(w->view, resolve_address(spec.url).c_str());
  return {};
}

bool has_window(App* app, const std::string& label) { return find_window(app, label) != nullptr; }

void request_navigation(App* app, const std::string& label, const std::string& url) {
  on_main_thread([app, label, url] {
    // Looked up again here: the window may have closed since the request.
    if (Window* w = find_window(app, label)) webkit_web_view_load_uri(w->view, url.c_str());
  });
}

void evaluate_script(App* app, const std::string& label, const std::string& script) {
  on_main_thread([app, label, script] {
    if (Window* w = find_window(app, label))
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

zplatform::Status open_url(App* app, const std::string& url) {
  if (!app->settings.opener) return {};
  return app->settings.opener(url);
}

void run_on_main_thread(std::function<void()> fn) { on_main_thread(std::move(fn)); }

const std::vector<std::string>& opener_scope(App* app) { return app->settings.permissions.opener_scope; }

WebKitWebView* window_webview(App* app, const std::string& label) {
  Window* w = find_window(app, label);
  return w ? w->view : nullptr;
}

GtkWindow* window_widget(App* app, const std::string& label) {
  Window* w = find_window(app, label);
  return w ? w->widget : nullptr;
}

}  // namespace zshell
