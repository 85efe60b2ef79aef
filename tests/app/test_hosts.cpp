// The test build's twin of src/main/hosts.cpp: the same functions, pointed
// at the loopback fakes of the running test. Only the test build links it.

#include <string>

#include "main/hosts.h"

namespace zembra_app {

const std::string& portal_origin() {
  static const std::string value = ZEMBRA_PORTAL_ORIGIN;
  return value;
}

const std::string& dropbox_web_host() {
  static const std::string value = ZEMBRA_DROPBOX_WEB_HOST;
  return value;
}

const std::string& maker_site() {
  static const std::string value = "http://127.0.0.1:9";
  return value;
}

const std::string& tool_release_base() {
  static const std::string value = "http://127.0.0.1:9";
  return value;
}

}  // namespace zembra_app
