#pragma once
// Where this application keeps things on this operating system.

#include <optional>
#include <string>

namespace zplatform {

// The webview's data folder (web storage survives restarts here): the
// user's data folder joined with the application identifier.
std::string webview_data_dir(const std::string& identifier);
std::string webview_cache_dir(const std::string& identifier);

// The user's data folder (XDG_DATA_HOME, else ~/.local/share). GLib falls
// back to the home folder of the user database, never to the shared
// temporary folder, when neither XDG_DATA_HOME nor HOME is set.
std::string user_data_dir();

// The user's videos folder as the desktop names it; empty when none is set.
std::string user_videos_dir();

// The home folder the user database records for this user, if any.
std::optional<std::string> user_database_home();

}  // namespace zplatform
