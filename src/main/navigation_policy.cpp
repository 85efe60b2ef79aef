#include "main/navigation_policy.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "main/hosts.h"
#include "platform/fail_fast.h"
#include "platform/open_external.h"
#include "shell/local_origin.h"
#include "shell/permissions.h"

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

bool is_web_or_our_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == zshell::kSchemeWord;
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

std::string address_for_opener(const zshell::NavigationTarget& t) { return zshell::with_lower_case_scheme(t.text); }

NavigationVerdict decide_navigation(const zshell::NavigationTarget& t, const std::vector<std::string>& opener_scope) {
  // What cannot be read cannot be judged: it might be an outside page, or a
  // sign-in return, that the webview would load in the window.
  if (!t.parsed) return NavigationVerdict::refuse;
  if (is_dropbox_sign_in(t)) return NavigationVerdict::allow;
  if (is_sign_in_return(t)) return NavigationVerdict::sign_in_return;
  // A server may send the window on only to our origin or to another web
  // address (judged below like any other). The documents the webview makes
  // of data:, blob:, file: and about: addresses belong inside a page (its
  // frames, media, downloads), never at the end of a redirect. (The webview
  // follows a redirect to data: or file: without asking; the shell deals
  // with what that leaves behind.)
  if (t.redirect && !is_web_or_our_scheme(t.scheme)) return NavigationVerdict::refuse;
  // The webview cannot show other schemes (most have no host, so they would
  // pass as internal); left to it, they replace the page with its error page
  // and the page's state is lost. The system gets those our pages use (mail,
  // phone, messages); any other is refused in place, so that no page in the
  // window can start whatever program the desktop has for it.
  // An address the opener could not hand over (too long for the system) is
  // refused the same way, not handed on to fail unseen.
  const auto to_system = [&] {
    const std::string address = address_for_opener(t);
    return zshell::opener_scope_allows(opener_scope, address) && zplatform::fits_opener(address)
               ? NavigationVerdict::open_outside
               : NavigationVerdict::refuse;
  };
  if (!window_shows_scheme(t.scheme)) return to_system();
  if (is_internal_address(t)) return NavigationVerdict::allow;
  if (t.scheme == "http" || t.scheme == "https") return to_system();
  return NavigationVerdict::allow;
}

std::string sign_in_return_target(const zshell::NavigationTarget& t) {
  return std::string(zshell::kLocalOrigin) + "/zembra-delivery/index.html?" + t.query.value_or("");
}

bool filter_navigation(zshell::App* app, const zshell::NavigationTarget& target) {
  static const std::vector<std::string> kNothing;
  switch (decide_navigation(target, app != nullptr ? zshell::opener_scope(app) : kNothing)) {
    case NavigationVerdict::allow:
      return true;
    case NavigationVerdict::refuse:
      return false;
    case NavigationVerdict::open_outside:
      // A frame of a page (Dropbox's sign-in has some) would otherwise open a
      // browser tab for every outside frame it loads; such loads are refused
      // in place instead.
      // The opener's refusal (too many at once) leaves nothing to do: the
      // navigation is refused either way.
      if (!target.unprompted) (void)zshell::open_url(app, address_for_opener(target));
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
