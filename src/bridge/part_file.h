#pragma once
// Writing a file so that a failure never destroys what stood there before:
// the content goes into the destination's part file in the same folder and
// replaces the destination by a rename only once it is complete.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/result.h"

namespace zembra_app::bridge {

// Fills the part file of `dest` through `fill` (given the open descriptor),
// then renames it over `dest`. The part file is removed when `fill` fails or
// when the file has `min_size` bytes or fewer (a negative `min_size` accepts
// any size). Two writers of the same part file in this process take turns.
zplatform::Status write_via_part_file(const std::string& dest, const std::function<zplatform::Status(int fd)>& fill,
                                      std::int64_t min_size = -1);

// Writes all of `bytes` to `fd`.
zplatform::Status write_all(int fd, const char* bytes, std::size_t size);

}  // namespace zembra_app::bridge
