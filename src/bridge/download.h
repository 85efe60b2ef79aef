#pragma once
// Fetches an http or https address into a file. The body goes to a part file
// in the destination's folder and replaces `dest` only once complete, so a
// failed download never destroys an existing file.

#include <string>

#include "platform/result.h"

namespace zembra_app::bridge {

zplatform::Status download_to_file(const std::string& url, const std::string& dest);

}  // namespace zembra_app::bridge
