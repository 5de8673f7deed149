#include "main/permissions.h"

#include <algorithm>

namespace kelmo {

bool is_plugin_command(std::string_view name) {
  return name.starts_with("clipboard.");
}

bool is_command_allowed(const std::vector<Grant>& grants, std::string_view window_label,
                        std::string_view name) {
  return std::any_of(grants.begin(), grants.end(), [&](const Grant& grant) {
    return grant.window_label == window_label &&
           std::find(grant.commands.begin(), grant.commands.end(), name) != grant.commands.end();
  });
}

}  // namespace kelmo
