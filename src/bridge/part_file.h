#pragma once
// Writing a file so that a failure never destroys what stood there before:
// the content goes into a part file of its own in the destination's folder
// and replaces the destination by a rename only once it is complete.

#include <cstdint>
#include <functional>
#include <string>

#include <sys/types.h>

#include "platform/process.h"
#include "platform/result.h"

namespace zembra_app::bridge {

// The part file's name: a random middle makes it unique when it is created,
// the dot hides it, and it is short, so any destination name the file
// system allows works.
constexpr const char* kPartFilePrefix = ".zd-";
constexpr const char* kPartFileSuffix = ".part";

// Creates a new file `folder` + `prefix` + random text + `suffix`
// exclusively (never an existing file, never through a link) with `mode`
// less the umask, and hands its descriptor to `fd`. `folder` is empty or
// ends in "/". The file's path.
zplatform::Result<std::string> create_exclusive(const std::string& folder, const std::string& prefix,
                                                const std::string& suffix, mode_t mode, zplatform::Fd& fd);

// Fills a new part file beside `dest` through `fill` (given the open
// descriptor), then renames it over `dest`. The part file is created
// exclusively under a unique name, so no other file is ever written or
// removed; it is removed when `fill` fails or when it has `min_size` bytes or
// fewer (a negative `min_size` accepts any size), or when the rename fails.
zplatform::Status write_via_part_file(const std::string& dest, const std::function<zplatform::Status(int fd)>& fill,
                                      std::int64_t min_size = -1);

// Writes all of `bytes` to `fd`.
zplatform::Status write_all(int fd, const char* bytes, std::size_t size);

}  // namespace zembra_app::bridge
