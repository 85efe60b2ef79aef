/*
 * Fills 32 bytes from getrandom and writes each as two lower-case hex digits. The result is a
 * 64-character token, or a failure that carries the system's error text.
 */
#include "platform/random_token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace zplatform {

Result<std::string> random_token() {
  unsigned char bytes[32];
  std::size_t have = 0;
  // getrandom may return fewer bytes than asked, so the loop refills from offset `have` and
  // retries on EINTR.
  while (have < sizeof bytes) {
    const ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("Zufallszahlen nicht verfügbar: ") + std::strerror(errno));
    }
    have += static_cast<std::size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    token.push_back(hex[b >> 4]);
    token.push_back(hex[b & 15]);
  }
  return token;
}

}  // namespace zplatform
