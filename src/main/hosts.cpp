/*
 * Keeps each outside host as a function-local static, built on first call and returned by
 * reference, so every caller reads the same string.
 */
#include "main/hosts.h"

namespace zembra_app {

const std::string& portal_origin() {
  static const std::string value = "https://velmarin.de";
  return value;
}

const std::string& dropbox_web_host() {
  static const std::string value = "dropbox.com";
  return value;
}

const std::string& maker_site() {
  static const std::string value = "https://kelvaro.de";
  return value;
}

const std::string& tool_release_base() {
  static const std::string value = "https://github.com";
  return value;
}

}  // namespace zembra_app
