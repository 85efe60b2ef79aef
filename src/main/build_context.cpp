#include <nlohmann/json.hpp>

#include "main/app_config.h"

extern const zshell::AssetTable zembra_dist_assets;

namespace zembra_app {

extern const unsigned char kAppJson[];
extern const std::size_t kAppJson_size;
extern const unsigned char kPermissionsJson[];
extern const std::size_t kPermissionsJson_size;
extern const unsigned char kIconPng[];
extern const std::size_t kIconPng_size;

static SemVer parse_version(const std::string& text) {
  SemVer v;
  std::sscanf(text.c_str(), "%d.%d.%d", &v.major, &v.minor, &v.patch);
  return v;
}

AppContext build_context() {
  const auto app = nlohmann::json::parse(kAppJson, kAppJson + kAppJson_size);
  const auto perms = nlohmann::json::parse(kPermissionsJson, kPermissionsJson + kPermissionsJson_size);

  AppContext ctx;
  ctx.package.product_name = app.at("productName");
  ctx.package.version_text = app.at("version");
  ctx.package.version = parse_version(ctx.package.version_text);
  ctx.package.authors = app.at("authors");
  ctx.package.description = app.at("description");
  ctx.package.package_name = app.at("packageName");
  ctx.identifier = app.at("identifier");
  ctx.frontend_dist = app.at("build").at("frontendDist");
  ctx.bundle_icons = app.at("build").at("icons").get<std::vector<std::string>>();
  ctx.content_security_policy = !app.at("security").at("csp").is_null();

  ctx.permissions.window = perms.at("window");
  for (const auto& [family, commands] : perms.at("commands").items())
    for (const auto& command : commands)
      ctx.permissions.commands.push_back("plugin:" + family + "|" + command.get<std::string>());
  ctx.permissions.opener_scope = perms.at("openerScope").get<std::vector<std::string>>();

  ctx.assets = &zembra_dist_assets;
  for (std::size_t i = 0; i < zembra_dist_assets.script_hash_count; ++i)
    ctx.script_hashes.emplace_back(zembra_dist_assets.script_hashes[i]);
  ctx.default_icon_png.assign(reinterpret_cast<const char*>(kIconPng), kIconPng_size);
  return ctx;
}

}  // namespace zembra_app
