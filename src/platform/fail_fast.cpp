/*
 * Prints "what: detail" on standard error, flushes it, then aborts.
 */
#include "platform/fail_fast.h"

#include <cstdio>
#include <cstdlib>

namespace zplatform {

void fail_fast(std::string_view what, std::string_view detail) {
  // The precision form of %s prints views that need not end in NUL.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(detail.size()),
               detail.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace zplatform
