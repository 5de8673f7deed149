// Start-up configuration from the environment (read once), the construction of the one
// `HubState` and the process's descriptor limit, shared by the desktop program and the
// headless relay.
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

// The most open descriptors the process asks for. An idle upgraded socket costs about 15 KiB,
// so this keeps the worst case near 1 GB.
inline constexpr std::uint64_t DESCRIPTOR_LIMIT_CAP = 65536;

// Raises the soft limit of open descriptors to the hard limit, at most DESCRIPTOR_LIMIT_CAP,
// so that about a thousand held WebSockets cannot lock every other client out. It never
// lowers the limit, and a failure changes nothing. Returns the soft limit now in force (0 when
// it cannot be read).
std::uint64_t raise_descriptor_limit();

}  // namespace kelmo
