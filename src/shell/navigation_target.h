#pragma once
// A navigation address split into the parts the navigation callback reads.

#include <optional>
#include <string>
#include <string_view>

namespace zshell {

struct NavigationTarget {
  // False for an address that does not parse even the way the webview
  // parses: then only `text` is set.
  bool parsed = true;
  std::string scheme;               // lower case
  std::optional<std::string> host;  // lower case; absent for about:, data:, mailto: …
  std::string path;                 // percent-escapes kept
  std::optional<std::string> query; // text after "?" up to "#"; absent without "?"
  std::string text;                 // the full address as the webview gave it
  // Set by the shell for a load that no one asked for: not a link, form or
  // reload, not a redirect and without a user gesture. Frames loading their
  // content look like this, and the webview cannot tell them apart from
  // script navigations of the page itself; a script navigation of our own
  // top-level document, when it has no frames, is not marked.
  bool unprompted = false;
  // Set by the shell when a server's redirect leads here.
  bool redirect = false;
};

// Whether the window's own document may come from an address of this
// (lower-case) scheme: our pages, the web, and the webview's blank page. The
// documents it makes of data:, blob: and file: addresses belong inside a
// page (its frames, media, downloads); as the window's document they would
// show what some page made, in a window without an address bar.
bool may_be_window_document(std::string_view scheme);

// Parses an absolute address as leniently as the webview does (a "%" that
// starts no escape is kept as written, the last "@" ends the user part);
// nothing when it is not one.
std::optional<NavigationTarget> parse_navigation_target(std::string_view address);

// What the navigation callback is given: the parsed address, or one with
// `parsed` false and only its text when it does not parse.
NavigationTarget navigation_target_of(std::string_view address);

}  // namespace zshell
