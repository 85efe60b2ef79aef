#pragma once
// Fetches release files of the outside tools. Only the scheme of the release
// host is allowed, redirects included, so an https host can never be left
// for plain http; certificates are always checked.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/result.h"

namespace zembra_app::bridge {

// Asked during a transfer (about once a second at least); true ends it as
// failed.
using StopFn = std::function<bool()>;

// The transfer settings: at most 900 s for the whole exchange, at most 5
// redirects, no proxy, and a transfer slower than 1000 bytes/s for 60 s
// gives up.
constexpr long kFetchTimeoutSeconds = 900;
constexpr long kFetchMaxRedirects = 5;
constexpr long kFetchLowSpeedBytes = 1000;
constexpr long kFetchLowSpeedSeconds = 60;

// Writes the body of `url` to `dest`, a new file (an existing one fails)
// made with `mode` less the umask; a body longer than `max_bytes` fails. On
// failure no file is left at `dest`.
zplatform::Status fetch_to_file(const std::string& url, const std::string& scheme, const std::string& dest,
                                std::uint64_t max_bytes, mode_t mode, const StopFn& stop = nullptr);

// The body of `url` as text; fails when it is longer than `limit` bytes.
zplatform::Result<std::string> fetch_text(const std::string& url, const std::string& scheme, std::size_t limit,
                                          const StopFn& stop = nullptr);

}  // namespace zembra_app::bridge
