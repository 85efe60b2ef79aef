#pragma once
// Shows a file in the desktop's file manager with the file selected, or
// opens its folder where no file manager offers that.

#include <optional>
#include <string>

#include "platform/result.h"

namespace zplatform {

// Returns at once; the request runs as one of the bounded outside openings
// (open_external.h) and is refused when they are all under way. A path that
// is not an existing file or folder (or not absolute) shows nothing; an empty
// path opens the home folder. Failures of the file manager or the opener are
// silent.
Status show_in_file_manager(const std::string& path);

// The canonical form (links and "." / ".." resolved) of an absolute path
// that names an existing file or folder; nothing otherwise.
std::optional<std::string> existing_canonical_path(const std::string& path);

// The folder opened when the file manager cannot select the file: the
// file's parent folder, or the home folder for an empty path.
std::string file_manager_fallback_folder(const std::string& absolute_path, const std::string& home);

}  // namespace zplatform
