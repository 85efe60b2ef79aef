#pragma once
// The desktop layer script (desktop_layer.js, embedded at build time): the
// main window injects it into every page after the shell's own scripts.

#include <string>

namespace zembra_app {

// The script text with the portal origin (`VL`) and the maker's website
// filled in as script string literals. The window passes the values of
// hosts.h, so the script and the native side name the same hosts.
std::string desktop_layer_script(const std::string& portal_origin, const std::string& maker_site);

}  // namespace zembra_app
