/*
 * Turns the environment into a start-up configuration (port, data folder, profiles path), builds
 * the hub state from the profiles file, and raises the open-descriptor limit. Every lookup goes
 * through an `EnvReader`, so any function of that shape can stand in for the process environment.
 */
#include "server/startup.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "server/profile_file.h"
#include "server/text.h"

namespace kelmo {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;  // not valid Unicode counts as unset
  return text;
}

std::uint16_t parse_port(const std::optional<std::string>& value) {
  if (!value) return DEFAULT_PORT;
  std::string_view text = *value;
  // One leading "+" is allowed; "+8080" gives 8080, while a bare "+", "80a", "-1" or "70000" gives
  // DEFAULT_PORT.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return DEFAULT_PORT;
  std::uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return DEFAULT_PORT;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps `port` below 655360, so the uint32 never overflows however
    // long the text is.
    if (port > 65535) return DEFAULT_PORT;
  }
  return static_cast<std::uint16_t>(port);
}

std::string join_path(std::string_view first, std::string_view second) {
  std::string out(first);
  // A trailing backslash also counts, so "C:\Data\" and "Kelmo" give "C:\Data\Kelmo"; an empty
  // `first` gives `second` alone.
  if (!out.empty() && !out.ends_with('/') && !out.ends_with('\\')) out += '/';
  out += second;
  return out;
}

std::string data_folder(const EnvReader& env) {
  // KELMO_DATA_DIR is taken as it stands, even when empty, and gets no "Kelmo" suffix.
  if (auto dir = env("KELMO_DATA_DIR")) return *dir;
  // The user's application-data folder, on this platform.
  std::string base = ".";
  // An empty APPDATA or HOME is still taken and gives a relative path ("Kelmo" or
  // ".local/share/Kelmo"); only an empty XDG_DATA_HOME is skipped.
  if (auto appdata = env("APPDATA")) {
    base = *appdata;
  } else if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    base = *xdg;
  } else if (auto home = env("HOME")) {
    base = join_path(*home, ".local/share");
  }
  return join_path(base, "Kelmo");
}

StartupConfig read_startup_config(const EnvReader& env) {
  StartupConfig config;
  config.port = parse_port(env("KELMO_PORT"));
  config.data_folder = data_folder(env);
  config.profiles_path = join_path(config.data_folder, "profiles.json");
  return config;
}

HubHandle build_hub(const StartupConfig& config) {
  HubState state;
  LoadedProfiles loaded = load_profiles(config.profiles_path);
  state.profiles = std::move(loaded.profiles);
  state.profile_file.keep_unread_file = loaded.unread_file;
  state.run_id = std::to_string(now_ms());  // after the file was read
  state.profiles_path = config.profiles_path;
  state.listen_port = config.port;
  return std::make_shared<Hub>(std::move(state));
}

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // RLIM_INFINITY is the largest value, so an unlimited hard limit gives the cap.
  const rlim_t target = std::min<rlim_t>(limit.rlim_max, DESCRIPTOR_LIMIT_CAP);
  // A soft limit already at or above the target is returned unchanged, so the limit is never
  // lowered.
  if (limit.rlim_cur >= target) return limit.rlim_cur;
  const rlimit raised{target, limit.rlim_max};
  // When the raise is refused, the old soft limit stays in force and is the one reported.
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return limit.rlim_cur;
  return target;
}

}  // namespace kelmo
