#pragma once
// Which commands a page may call. Every call passes `command_allowed`
// before any handler sees it.

#include <string>
#include <string_view>
#include <vector>

namespace zshell {

struct PermissionList {
  std::string window;                     // label pattern of the granted window
  std::vector<std::string> commands;      // "plugin:family|command"
  // Glob patterns of the addresses the system may be handed: what open_url
  // accepts, and what the navigation policy sends out of the window.
  std::vector<std::string> opener_scope;
};

inline constexpr std::string_view kOpenUrlCommand = "plugin:opener|open_url";

// True for a page served from our own local origin. Remote pages shown in
// the window (Dropbox's sign-in) are not.
bool is_local_page(std::string_view page_uri);

// Globs with "*" standing for any run of bytes; everything else literal.
bool glob_match(std::string_view pattern, std::string_view text);

// The address with its scheme in lower case, as the scope's patterns are
// written: URLs define the scheme without regard to letter case. Text that
// starts with no scheme comes back as it is.
std::string with_lower_case_scheme(std::string_view url);

// True when `url`, its scheme taken in any letter case, matches one of the
// opener's scope patterns.
bool opener_scope_allows(const std::vector<std::string>& scope, std::string_view url);

// A listed command, from a local page, in the granted window; for
// open_url the address must also fall inside the opener's scope.
bool command_allowed(const PermissionList& list, std::string_view command,
                     std::string_view window_label, std::string_view page_uri,
                     std::string_view url_argument);

}  // namespace zshell
