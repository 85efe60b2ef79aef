#pragma once
// Where this application keeps things on this operating system.

#include <string>

namespace zplatform {

// The webview's data folder (web storage survives restarts here): the
// user's data folder joined with the application identifier.
std::string webview_data_dir(const std::string& identifier);
std::string webview_cache_dir(const std::string& identifier);

}  // namespace zplatform
