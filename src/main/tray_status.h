// What the tray shows: the image (relay running with a profile connected, or not) and the
// tooltip, as a function of the stored relay failure and the number of connected profiles.
#pragma once

#include <cstddef>
#include <string>

namespace kelmo {

inline constexpr const char* TRAY_STARTUP_TOOLTIP = "Kelmo · arrancando…";

struct TrayStatus {
  bool online = false;  // the tray-on image; otherwise tray-off
  std::string tooltip;
  friend bool operator==(const TrayStatus&, const TrayStatus&) = default;
};

TrayStatus tray_status_for(bool server_failed, std::size_t connected_profiles);

}  // namespace kelmo
