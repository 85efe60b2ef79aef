#include "main/navigation_policy.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "main/hosts.h"
#include "platform/fail_fast.h"
#include "shell/local_origin.h"

namespace zembra_app {

namespace {

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kReturnPath = "/zembra-delivery/";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_dropbox_sign_in(const zshell::NavigationTarget& t) {
  if (!t.host) return false;
  const std::string www = "www." + dropbox_web_host();
  const bool dropbox = *t.host == dropbox_web_host() || *t.host == www;
  return dropbox && starts_with(t.path, "/oauth2/");
}

bool is_sign_in_return(const zshell::NavigationTarget& t) {
  const std::string prefix = portal_origin() + std::string(kReturnPath);
  if (!starts_with(t.text, prefix) || !t.query) return false;
  return t.query->find("code=") != std::string::npos || t.query->find("error=") != std::string::npos;
}

// What the webview loads itself.
bool window_shows_scheme(std::string_view scheme) {
  for (std::string_view shown : {zshell::kSchemeWord, std::string_view("asset"), std::string_view("http"), std::string_view("https"),
                                 std::string_view("about"), std::string_view("blob"), std::string_view("data"),
                                 std::string_view("file")})
    if (scheme == shown) return true;
  return false;
}

}  // namespace

bool is_internal_address(const zshell::NavigationTarget& t) {
  for (std::string_view scheme : {zshell::kSchemeWord, std::string_view("asset"), std::string_view("about"),
                                  std::string_view("blob"), std::string_view("data")})
    if (t.scheme == scheme) return true;
  if (!t.host) return true;
  if (*t.host == "localhost") return true;
  return t.host->size() >= 10 && ends_with(*t.host, ".localhost");
}

NavigationVerdict decide_navigation(const zshell::NavigationTarget& t) {
  // What cannot be read cannot be judged: it might be an outside page, or a
  // sign-in return, that the webview would load in the window.
  if (!t.parsed) return NavigationVerdict::refuse;
  if (is_dropbox_sign_in(t)) return NavigationVerdict::allow;
  if (is_sign_in_return(t)) return NavigationVerdict::sign_in_return;
  // The webview cannot show other schemes (mail, phone, messengers, file
  // transfer; most have no host, so they would pass as internal); left to
  // it, they replace the page with its error page and the page's state is
  // lost. The system's handler gets them.
  if (!window_shows_scheme(t.scheme)) return NavigationVerdict::open_outside;
  if (is_internal_address(t)) return NavigationVerdict::allow;
  if (t.scheme == "http" || t.scheme == "https") return NavigationVerdict::open_outside;
  return NavigationVerdict::allow;
}

std::string sign_in_return_target(const zshell::NavigationTarget& t) {
  return std::string(zshell::kLocalOrigin) + "/zembra-delivery/index.html?" + t.query.value_or("");
}

bool filter_navigation(zshell::App* app, const zshell::NavigationTarget& target) {
  switch (decide_navigation(target)) {
    case NavigationVerdict::allow:
      return true;
    case NavigationVerdict::refuse:
      return false;
    case NavigationVerdict::open_outside:
      // A frame of a page (Dropbox's sign-in has some) would otherwise open a
      // browser tab for every outside frame it loads; such loads are refused
      // in place instead.
      if (!target.unprompted) zshell::open_url(app, target.text);
      return false;
    case NavigationVerdict::sign_in_return:
      // The webview is in the middle of deciding this navigation; a new one
      // must not start from inside the callback, so a thread queues it.
      try {
        std::thread(reopen_main_page, app, sign_in_return_target(target)).detach();
      } catch (const std::exception& e) {
        zplatform::fail_fast("Anmelderückkehr: Thread konnte nicht gestartet werden", e.what());
      }
      return false;
  }
  return false;
}

void reopen_main_page(zshell::App* app, std::string target) {
  if (!zshell::has_window(app, std::string(kMainWindow))) return;
  if (!zshell::parse_navigation_target(target)) return;
  zshell::request_navigation(app, std::string(kMainWindow), target);
}

}  // namespace zembra_app
