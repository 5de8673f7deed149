// PNG files compiled in by kelmo-embed from icons/: the two tray images and the window icon.
#pragma once

#include <cstdint>
#include <span>

namespace kelmo {

extern const std::span<const std::uint8_t> TRAY_ON_PNG;
extern const std::span<const std::uint8_t> TRAY_OFF_PNG;
extern const std::span<const std::uint8_t> WINDOW_ICON_PNG;

}  // namespace kelmo
