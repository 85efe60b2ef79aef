/*
 * Checks the compiled-in application context: package fields and identifier, the granted command
 * list and opener scope, one script hash per shipped .js file, and that parse_config throws on
 * configurations that would fail at start-up. Each test builds its own context with build_context,
 * so the tests share no state.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "main/app_config.h"
#include "main/config_json.h"

TEST(BuildContext, PackageInfoAndIdentity) {
  const auto ctx = zembra_app::build_context();
  EXPECT_EQ(ctx.package.product_name, "Zembra Delivery");
  EXPECT_EQ(ctx.package.version_text, "1.0.0");
  EXPECT_EQ(ctx.package.version.major, 1);
  EXPECT_EQ(ctx.package.version.minor, 0);
  EXPECT_EQ(ctx.package.version.patch, 0);
  EXPECT_EQ(ctx.package.authors, "KELVARO");
  EXPECT_EQ(ctx.package.description, "Zembra App \u2013 KELVARO");
  EXPECT_EQ(ctx.package.package_name, "zembra-app");
  EXPECT_EQ(ctx.identifier, "de.kelvaro.zembradelivery");
  EXPECT_EQ(ctx.frontend_dist, "../dist");
  EXPECT_FALSE(ctx.content_security_policy);
  // The icon is a PNG: signature bytes.
  ASSERT_GT(ctx.default_icon_png.size(), 8u);
  EXPECT_EQ(ctx.default_icon_png.substr(1, 3), "PNG");
}

TEST(BuildContext, PermissionListIsTheGrantedSetAndScope) {
  const auto ctx = zembra_app::build_context();
  const auto& cmds = ctx.permissions.commands;
  const std::set<std::string> unique(cmds.begin(), cmds.end());
  // Exactly 94 entries, all distinct and all starting with "plugin:"; open_url is granted,
  // open_path is not.
  EXPECT_EQ(cmds.size(), 94u);
  EXPECT_EQ(unique.size(), cmds.size());
  for (const auto& c : cmds) EXPECT_EQ(c.rfind("plugin:", 0), 0u) << c;
  EXPECT_TRUE(unique.count("plugin:opener|open_url"));
  EXPECT_FALSE(unique.count("plugin:opener|open_path"));
  EXPECT_EQ(ctx.permissions.window, "main");
  EXPECT_EQ(ctx.permissions.opener_scope, (std::vector<std::string>{"mailto:*", "tel:*", "sms:*", "whatsapp:*", "http://*", "https://*"}));
}

TEST(BuildContext, ScriptHashesCoverEveryEmbeddedScript) {
  const auto ctx = zembra_app::build_context();
  std::size_t scripts = 0;
  // Counts every .js file under the built frontend folder, subfolders included; each must have
  // exactly one hash, and every hash is 53 characters long.
  for (const auto& e : std::filesystem::recursive_directory_iterator(ZEMBRA_DIST_DIR))
    if (e.is_regular_file() && e.path().extension() == ".js") ++scripts;
  EXPECT_EQ(ctx.script_hashes.size(), scripts);
  for (const auto& h : ctx.script_hashes) EXPECT_EQ(h.size(), 53u) << h;
}

TEST(BuildContext, AConfigurationThatWouldFailAtStartUpIsRefused) {
  const std::string perms = R"({"window":"main","commands":{"opener":["open_url"]},"openerScope":["https://*"]})";
  const std::string app_ok = R"({"productName":"P","version":"1.0.0","authors":"A","description":"D",
    "packageName":"p","identifier":"i","build":{"frontendDist":"../dist","icons":[]},"security":{"csp":null}})";
  // The minimal valid pair parses, and the opener's ["open_url"] becomes the single command
  // "plugin:opener|open_url".
  EXPECT_EQ(zembra_app::parse_config(app_ok, perms).permissions.commands,
            std::vector<std::string>{"plugin:opener|open_url"});
  struct Case {
    const char* why;
    std::string app, perms;
  } cases[] = {
      {"not JSON", "{", perms},
      {"no product name", R"({"version":"1.0.0"})", perms},
      {"version not semantic", std::string(app_ok).replace(app_ok.find("1.0.0"), 5, "1.0"), perms},
      {"identifier not text", std::string(app_ok).replace(app_ok.find("\"i\""), 3, "7"), perms},
      {"no security block", app_ok.substr(0, app_ok.find(",\"security\"")) + "}", perms},
      {"commands not lists", app_ok, R"({"window":"main","commands":{"opener":"open_url"},"openerScope":[]})"},
      {"no window", app_ok, R"({"commands":{},"openerScope":[]})"},
  };
  // Each case breaks one thing in the valid pair, such as version "1.0" instead of "1.0.0" or the
  // identifier replaced by the number 7, and each must throw.
  for (const Case& c : cases) EXPECT_ANY_THROW(zembra_app::parse_config(c.app, c.perms)) << c.why;
}
