/*
 * Builds the start-up context from data linked into the program. The two embedded JSON texts go
 * through parse_config. The asset table, its script hashes and the icon bytes, which the JSON does
 * not hold, are then added to the result.
 */
#include <string_view>

#include "main/app_config.h"
#include "main/config_json.h"

extern const zshell::AssetTable zembra_dist_assets;

namespace zembra_app {

extern const unsigned char kAppJson[];
extern const std::size_t kAppJson_size;
extern const unsigned char kPermissionsJson[];
extern const std::size_t kPermissionsJson_size;
extern const unsigned char kIconPng[];
extern const std::size_t kIconPng_size;

// Views the linked bytes as text without copying them. The view stays valid for the whole run,
// because the array is never freed.
static std::string_view text_of(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

AppContext build_context() {
  // The build has already read these two texts with the same function.
  AppContext ctx = parse_config(text_of(kAppJson, kAppJson_size), text_of(kPermissionsJson, kPermissionsJson_size));
  ctx.assets = &zembra_dist_assets;
  // Copies script_hash_count entries in order; a count of zero leaves the list empty.
  for (std::size_t i = 0; i < zembra_dist_assets.script_hash_count; ++i)
    ctx.script_hashes.emplace_back(zembra_dist_assets.script_hashes[i]);
  ctx.default_icon_png.assign(reinterpret_cast<const char*>(kIconPng), kIconPng_size);
  return ctx;
}

}  // namespace zembra_app
