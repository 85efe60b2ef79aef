#pragma once
// Reading the product configuration from its two JSON texts. The build runs
// this once to check the files, start-up runs it again to use them, so a
// file that would fail at start-up fails the build instead.

#include <string_view>

#include "main/app_config.h"

namespace zembra_app {

// Throws on a missing or mistyped value. Leaves the asset table, the script
// hashes and the icon empty: those are not part of the JSON.
AppContext parse_config(std::string_view app_json, std::string_view permissions_json);

}  // namespace zembra_app
