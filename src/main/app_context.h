// The application's fixed configuration: identity, the window "main", the script's grants,
// the default window icon and the embedded web files. Built once at start-up from constants;
// nothing is read from disk or the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "main/app_version.h"  // APP_VERSION, APP_DESCRIPTION
#include "main/assets.h"
#include "main/permissions.h"
#include "main/shell.h"

namespace kelmo {

inline constexpr const char* PRODUCT_NAME = "Kelmo";
inline constexpr const char* MAIN_BINARY_NAME = "Kelmo";
inline constexpr const char* PACKAGE_NAME = "kelmo";
inline constexpr const char* APP_IDENTIFIER = "com.quendral.kelmo";
inline constexpr const char* COMPANY_NAME = "Quendral";

inline constexpr const char* MAIN_WINDOW_LABEL = "main";

// The scheme and host under which the window's page is served; its origin is one of
// `SHELL_ORIGINS`.
inline constexpr const char* ASSET_SCHEME = "kelmo";
inline constexpr const char* ASSET_HOST = "localhost";

struct AppIdentity {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string url;  // the start page, a key of the asset table without its "/"
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = true;
  std::uint32_t background_rgb = 0;  // 0xRRGGBB, opaque
};

struct AppContext {
  AppIdentity identity;
  std::vector<WindowConfig> windows;
  // Where the web files and icons come from at build time; the running program reads the
  // embedded copies instead, so these are kept only as the configuration's record.
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::optional<Image> default_window_icon;
  std::vector<Grant> grants;
  const AssetTable* assets = nullptr;
};

AppContext build_app_context(const AssetTable& assets);

}  // namespace kelmo
