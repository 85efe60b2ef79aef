#include "shell/navigation_target.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

#include "shell/local_origin.h"

namespace zshell {

static std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::optional<NavigationTarget> parse_navigation_target(std::string_view address) {
  const std::string text(address);
  // ENCODED keeps the percent-escapes of path and query exactly as written.
  // The webview follows the URL standard, which keeps a stray "%" (as in
  // "/%zz" or "?q=100%") as it is and takes the last "@" before the host;
  // the strict parser would reject the first and split the second
  // differently, so the policy would judge another address than the one
  // loaded.
  const auto flags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS | G_URI_FLAGS_PARSE_RELAXED);
  GUri* uri = g_uri_parse(text.c_str(), flags, nullptr);
  if (uri == nullptr) return std::nullopt;
  NavigationTarget t;
  t.scheme = lower(g_uri_get_scheme(uri));
  if (const char* host = g_uri_get_host(uri); host != nullptr && *host != '\0') t.host = lower(host);
  t.path = g_uri_get_path(uri);
  if (const char* query = g_uri_get_query(uri)) t.query = query;
  t.text = text;
  g_uri_unref(uri);
  return t;
}

bool may_be_window_document(std::string_view scheme) {
  return scheme == kSchemeWord || scheme == "http" || scheme == "https" || scheme == "about";
}

NavigationTarget navigation_target_of(std::string_view address) {
  if (auto parsed = parse_navigation_target(address)) return *parsed;
  NavigationTarget t;
  t.parsed = false;
  t.text = std::string(address);
  return t;
}

}  // namespace zshell
