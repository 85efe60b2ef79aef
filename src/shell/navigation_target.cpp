#include "shell/navigation_target.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace zshell {

static std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::optional<NavigationTarget> parse_navigation_target(std::string_view address) {
  const std::string text(address);
  // ENCODED keeps the percent-escapes of path and query exactly as written.
  GUri* uri = g_uri_parse(text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), nullptr);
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

}  // namespace zshell
