#pragma once
// The compiled-in application configuration, built once at start-up.

#include <string>
#include <vector>

#include "shell/asset_table.h"
#include "shell/permissions.h"

namespace zembra_app {

struct SemVer {
  int major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string product_name;
  SemVer version;
  std::string version_text;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  PackageInfo package;
  std::string identifier;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  bool content_security_policy = false;  // none: pages are served unchanged
  zshell::PermissionList permissions;
  const zshell::AssetTable* assets = nullptr;
  std::vector<std::string> script_hashes;
  std::string default_icon_png;  // empty: no default window icon
};

// Reads the compiled-in values; they are checked when the program is built,
// so this has no error path.
AppContext build_context();

}  // namespace zembra_app
