// Start-up configuration from the environment (read once) and the construction of the one
// `HubState`, shared by the desktop program and the headless relay.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/hub.h"

namespace kelmo {

// Looks an environment variable up; none when unset or not valid UTF-8.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

struct StartupConfig {
  std::uint16_t port = DEFAULT_PORT;
  std::string data_folder;
  std::string profiles_path;
};

// KELMO_PORT's value as given, none when unset -> the port (DEFAULT_PORT when unusable).
std::uint16_t parse_port(const std::optional<std::string>& value);
// Appends `second` with one "/" unless `first` is empty or already ends in "/" or "\".
std::string join_path(std::string_view first, std::string_view second);
// KELMO_DATA_DIR, else {APPDATA, XDG_DATA_HOME, $HOME/.local/share or "."}/Kelmo.
std::string data_folder(const EnvReader& env);
StartupConfig read_startup_config(const EnvReader& env = process_env);

// Loads the profiles, takes the run id, builds the state and its handle.
HubHandle build_hub(const StartupConfig& config);

}  // namespace kelmo
