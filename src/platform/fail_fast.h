#pragma once
// What the program does not handle (a start-up failure, a thread that cannot
// be started) ends the whole process at once: one line on standard error,
// then abort(). No thread ends alone and no lock needs a recovery path.

#include <string_view>

namespace zplatform {

[[noreturn]] void fail_fast(std::string_view what, std::string_view detail);

}  // namespace zplatform
