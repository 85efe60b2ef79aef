/*
 * Decides whether a page's command call may go ahead: it must come from a page of the local
 * origin, in a window whose label matches the list's glob, and name a listed command; open_url
 * also needs its address, with the scheme lowered first, to match an opener scope glob.
 */
#include "shell/permissions.h"

#include <algorithm>

#include "shell/local_origin.h"

namespace zshell {

bool is_local_page(std::string_view page_uri) {
  const std::string origin(kLocalOrigin);
  return page_uri == origin || page_uri.substr(0, origin.size() + 1) == origin + "/";
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear enough for the few
  // short patterns of the scope, and no recursion on hostile input.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // A mismatch after a star lets that star take one more byte: for "a*c" on "abxc" the retry
      // starts at text index 2, then 3, where "c" matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string with_lower_case_scheme(std::string_view url) {
  std::string out(url);
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":".
  const auto ascii_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (out.empty() || !ascii_alpha(out[0])) return out;
  std::size_t end = 1;
  while (end < out.size() && (ascii_alpha(out[end]) || (out[end] >= '0' && out[end] <= '9') || out[end] == '+' ||
                              out[end] == '-' || out[end] == '.'))
    ++end;
  // Text with no ":" right after the scheme characters, such as "abc" or "a b:", comes back
  // unchanged.
  if (end == out.size() || out[end] != ':') return out;
  for (std::size_t i = 0; i < end; ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  return out;
}

bool opener_scope_allows(const std::vector<std::string>& scope, std::string_view url) {
  const std::string address = with_lower_case_scheme(url);
  return std::any_of(scope.begin(), scope.end(), [&](const std::string& p) { return glob_match(p, address); });
}

bool command_allowed(const PermissionList& list, std::string_view command,
                     std::string_view window_label, std::string_view page_uri,
                     std::string_view url_argument) {
  if (!is_local_page(page_uri)) return false;
  if (!glob_match(list.window, window_label)) return false;
  if (std::find(list.commands.begin(), list.commands.end(), command) == list.commands.end())
    return false;
  // The address argument is looked at only for open_url; every other listed command passes here.
  if (command == kOpenUrlCommand) return opener_scope_allows(list.opener_scope, url_argument);
  return true;
}

}  // namespace zshell
