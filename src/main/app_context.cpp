#include "main/app_context.h"

#include "main/embedded_images.h"

namespace kelmo {

AppContext build_app_context(const AssetTable& assets) {
  AppContext context;
  context.identity = {PRODUCT_NAME, MAIN_BINARY_NAME, APP_VERSION,
                      APP_IDENTIFIER, APP_DESCRIPTION, PACKAGE_NAME};

  WindowConfig main_window;
  main_window.label = MAIN_WINDOW_LABEL;
  main_window.url = "index.html";
  main_window.title = "Kelmo";
  main_window.width = 1180;
  main_window.height = 760;
  main_window.min_width = 900;
  main_window.min_height = 600;
  main_window.center = true;
  main_window.background_rgb = 0x16171b;
  context.windows.push_back(main_window);

  context.frontend_dist = "../ui";
  context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.ico"};

  // The 32 px application icon; without it the window simply has none.
  std::string ignored;
  context.default_window_icon = decode_png(WINDOW_ICON_PNG, ignored);

  context.grants = {{MAIN_WINDOW_LABEL,
                     {std::string(CLIPBOARD_READ_TEXT), std::string(CLIPBOARD_WRITE_TEXT)}}};
  context.assets = &assets;
  return context;
}

}  // namespace kelmo
