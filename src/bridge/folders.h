#pragma once
// The bridge's two folders, created on every call so a folder removed while
// the program runs comes back. A folder that cannot be made is a failure
// naming it.

#include <string>

#include "platform/result.h"

namespace zembra_app::bridge {

// The user's data folder joined with the product name; the tools live here.
zplatform::Result<std::string> tools_dir();

// The user's videos folder joined with the product name; downloads land here.
zplatform::Result<std::string> output_dir();

// The output folder's path, without creating it; fails only when no home
// folder is known.
zplatform::Result<std::string> output_dir_path();

}  // namespace zembra_app::bridge
