#pragma once
// Unguessable tokens from the system's random source.

#include <string>

#include "platform/result.h"

namespace zplatform {

// 32 random bytes as 64 lower-case hex digits.
Result<std::string> random_token();

}  // namespace zplatform
