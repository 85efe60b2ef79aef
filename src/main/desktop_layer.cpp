#include "main/desktop_layer.h"

#include <nlohmann/json.hpp>

#include "main/vl_fetch.h"
#include "platform/fail_fast.h"

namespace zembra_app {

// desktop_layer.js as built into the program (generated source).
extern const char kDesktopLayerSource[];

namespace {

// Replaces the one quoted placeholder with `value` as a string literal. The
// source keeps the placeholder inside quotes so that it parses as it stands.
void fill_in(std::string& script, const std::string& placeholder, const std::string& value) {
  const std::string quoted = "\"" + placeholder + "\"";
  const auto at = script.find(quoted);
  if (at == std::string::npos || script.find(quoted, at + 1) != std::string::npos)
    zplatform::fail_fast("desktop layer script", "placeholder " + placeholder + " not found exactly once");
  // A JSON string is a valid script string literal; its escaping keeps
  // quotes, backslashes and line breaks of the value from ending it.
  script.replace(at, quoted.size(), nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string desktop_layer_script(const std::string& portal_origin, const std::string& maker_site) {
  std::string script = kDesktopLayerSource;
  fill_in(script, "@ZEMBRA_PORTAL_ORIGIN@", portal_origin);
  fill_in(script, "@ZEMBRA_MAKER_SITE@", maker_site);
  fill_in(script, "@ZEMBRA_MAX_REQUEST_BYTES@", std::to_string(kMaxFetchRequestBytes));
  fill_in(script, "@ZEMBRA_REQUEST_TOO_LARGE@", kFetchRequestTooLarge);
  return script;
}

}  // namespace zembra_app
