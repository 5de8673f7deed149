// The window script's grants for the shell's own plug-in commands. The program's own commands
// (`server_port`, `server_error`) need none; a plug-in command runs only where a grant for
// that exact window label lists it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelmo {

inline constexpr std::string_view CLIPBOARD_READ_TEXT = "clipboard.read_text";
inline constexpr std::string_view CLIPBOARD_WRITE_TEXT = "clipboard.write_text";

struct Grant {
  std::string window_label;
  std::vector<std::string> commands;
};

// Whether the name belongs to one of the shell's plug-ins (rather than to the program).
bool is_plugin_command(std::string_view name);
bool is_command_allowed(const std::vector<Grant>& grants, std::string_view window_label,
                        std::string_view name);

}  // namespace kelmo
