/*
 * Fills the main window's spec from the parsed context and the host values, then asks the shell to
 * build that window.
 */
#include "main/main_window.h"

#include "main/desktop_layer.h"
#include "main/hosts.h"
#include "main/navigation_policy.h"

namespace zembra_app {

zshell::WindowSpec main_window_spec(const AppContext& ctx, zshell::App* app) {
  zshell::WindowSpec spec;
  spec.label = kMainWindowLabel;
  spec.url = "index.html";
  spec.title = ctx.package.product_name;
  spec.width = 1440;
  spec.height = 900;
  spec.min_width = 960;
  spec.min_height = 600;
  spec.maximized = true;
  spec.background = {0x1C, 0x1C, 0x1E, 0xFF};
  // The layer script is generated for each spec, with both hosts written in.
  spec.init_script = desktop_layer_script(portal_origin(), maker_site());
  // Captures app so that each navigation is judged against that app's opener scope.
  spec.on_navigation = [app](const zshell::NavigationTarget& target) { return filter_navigation(app, target); };
  return spec;
}

zplatform::Status setup_main_window(zshell::App* app, const AppContext& ctx) {
  return zshell::build_window(app, main_window_spec(ctx, app));
}

}  // namespace zembra_app
