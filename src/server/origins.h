// The shell's own page origins, shared by the relay's "/ui" check and the desktop shell.
#pragma once

#include <array>
#include <string_view>

namespace kelmo {

// The window's page is served under the custom scheme, so it sends the first one.
inline constexpr std::array<std::string_view, 3> SHELL_ORIGINS = {
    "kelmo://localhost", "http://kelmo.localhost", "https://kelmo.localhost"};

}  // namespace kelmo
