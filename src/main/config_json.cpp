/*
 * Turns the product JSON and the permissions JSON into one AppContext. Every value is read with
 * at() and get(), so a missing key, a wrong type or malformed text throws. The version text must
 * start with three numbers.
 */
#include "main/config_json.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace zembra_app {

// sscanf must fill all three fields. "1.2.3" gives 1, 2 and 3, while "1.2" returns 2 and throws.
// Anything after the third number, as in "1.2.3-beta", is ignored.
static SemVer parse_version(const std::string& text) {
  SemVer v;
  if (std::sscanf(text.c_str(), "%d.%d.%d", &v.major, &v.minor, &v.patch) != 3)
    throw std::runtime_error("version is not major.minor.patch: " + text);
  return v;
}

AppContext parse_config(std::string_view app_json, std::string_view permissions_json) {
  const auto app = nlohmann::json::parse(app_json);
  const auto perms = nlohmann::json::parse(permissions_json);

  AppContext ctx;
  ctx.package.product_name = app.at("productName").get<std::string>();
  ctx.package.version_text = app.at("version").get<std::string>();
  ctx.package.version = parse_version(ctx.package.version_text);
  ctx.package.authors = app.at("authors").get<std::string>();
  ctx.package.description = app.at("description").get<std::string>();
  ctx.package.package_name = app.at("packageName").get<std::string>();
  ctx.identifier = app.at("identifier").get<std::string>();
  ctx.frontend_dist = app.at("build").at("frontendDist").get<std::string>();
  ctx.bundle_icons = app.at("build").at("icons").get<std::vector<std::string>>();
  // Any csp value other than null counts as a set policy, whatever its type.
  ctx.content_security_policy = !app.at("security").at("csp").is_null();

  ctx.permissions.window = perms.at("window").get<std::string>();
  for (const auto& [family, commands] : perms.at("commands").items()) {
    if (!commands.is_array()) throw std::runtime_error("commands of \"" + family + "\" are not a list");
    for (const auto& command : commands)
      ctx.permissions.commands.push_back("plugin:" + family + "|" + command.get<std::string>());
  }
  ctx.permissions.opener_scope = perms.at("openerScope").get<std::vector<std::string>>();
  return ctx;
}

}  // namespace zembra_app
