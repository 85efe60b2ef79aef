#pragma once
// Fetches release files of the outside tools. Only the scheme of the release
// host is allowed, redirects included, so an https host can never be left
// for plain http; certificates are always checked.

#include <cstddef>
#include <string>

#include "platform/result.h"

namespace zembra_app::bridge {

// Writes the body of `url` to `dest` (created or replaced); on failure no
// file is left at `dest`.
zplatform::Status fetch_to_file(const std::string& url, const std::string& scheme, const std::string& dest);

// The body of `url` as text; fails when it is longer than `limit` bytes.
zplatform::Result<std::string> fetch_text(const std::string& url, const std::string& scheme, std::size_t limit);

}  // namespace zembra_app::bridge
