#pragma once
// "reveal": shows a file in the desktop's file manager with the file
// selected, or opens its folder where no file manager offers that.

#include <string>

namespace zembra_app::bridge {

// Main thread; returns at once. Failures are silent.
void reveal_in_file_manager(const std::string& path);

// The folder opened when the file manager cannot select the file: the
// file's parent folder, or the home folder for an empty path.
std::string reveal_fallback_folder(const std::string& absolute_path, const std::string& home);

}  // namespace zembra_app::bridge
