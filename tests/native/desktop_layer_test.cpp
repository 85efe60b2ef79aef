// How the window's copy of the desktop layer script is built: the hosts are
// filled in as script string literals, and the window uses the program's own.

#include <gtest/gtest.h>

#include <string>

#include "main/app_config.h"
#include "main/desktop_layer.h"
#include "main/hosts.h"
#include "main/main_window.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(DesktopLayer, HostsAreFilledInAsStringLiterals) {
  const std::string script = zembra_app::desktop_layer_script("https://portal.example", "https://maker.example");
  EXPECT_TRUE(has(script, "var VL = \"https://portal.example\";"));
  EXPECT_TRUE(has(script, "var SITE = \"https://maker.example\";"));
  EXPECT_FALSE(has(script, "@ZEMBRA_"));
  // The rest of the script is there, from its guard to its last line.
  EXPECT_TRUE(has(script, "if (window.__zembraWin) return;"));
  EXPECT_TRUE(has(script, "window.fetch = proxyFetch;"));
  EXPECT_EQ(script.substr(script.size() - 6), "})();\n");
}

TEST(DesktopLayer, AValueCannotEndItsStringLiteral) {
  const std::string script = zembra_app::desktop_layer_script("https://p.example/\";alert(1)//\\\n", "https://m");
  EXPECT_TRUE(has(script, R"(var VL = "https://p.example/\";alert(1)//\\\n";)")) << script.substr(0, 900);
  EXPECT_FALSE(has(script, "\";alert(1)//\\\n\";"));
}

TEST(DesktopLayer, TheMainWindowInjectsItWithTheProgramsHosts) {
  const auto ctx = zembra_app::build_context();
  const auto spec = zembra_app::main_window_spec(ctx, nullptr);
  EXPECT_TRUE(has(spec.init_script, "var VL = \"" + zembra_app::portal_origin() + "\";"));
  EXPECT_TRUE(has(spec.init_script, "var SITE = \"" + zembra_app::maker_site() + "\";"));
  EXPECT_EQ(spec.init_script, zembra_app::desktop_layer_script(zembra_app::portal_origin(), zembra_app::maker_site()));
}
