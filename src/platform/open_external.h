#pragma once

#include <string>

namespace zplatform {

// Hands an address to the desktop's default handler (the browser for web
// addresses). The address is one argument of `xdg-open`, never shell text.
// Does not wait; a failure is ignored by design.
void open_external(const std::string& url);

}  // namespace zplatform
