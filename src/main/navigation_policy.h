#pragma once
// Which navigations the main window may make. The decision is a pure
// function of the parsed address; `filter_navigation` carries it out.

#include <string>
#include <vector>

#include "shell/navigation_target.h"
#include "shell/shell.h"

namespace zembra_app {

enum class NavigationVerdict {
  allow,           // the webview goes on
  sign_in_return,  // refuse; reopen the local operator page with the query
  open_outside,    // refuse; hand the address to the system (browser, mail, phone, messages)
  refuse,          // refuse and do nothing else; the page stays as it is
};

// Our own pages and the webview's internal documents.
bool is_internal_address(const zshell::NavigationTarget& target);

// `opener_scope` is the opener command's scope (the permission list): only
// addresses inside it are handed to the system.
NavigationVerdict decide_navigation(const zshell::NavigationTarget& target,
                                    const std::vector<std::string>& opener_scope);

// The address as the system gets it: the full text with the scheme in lower
// case, as the scope's patterns are written.
std::string address_for_opener(const zshell::NavigationTarget& target);

// The local operator page with the returned query exactly as written.
std::string sign_in_return_target(const zshell::NavigationTarget& target);

// The navigation callback of the window "main": true lets it go on.
bool filter_navigation(zshell::App* app, const zshell::NavigationTarget& target);

// Body of the thread that carries out one sign-in return.
void reopen_main_page(zshell::App* app, std::string target);

}  // namespace zembra_app
