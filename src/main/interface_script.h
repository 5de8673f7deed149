// The script injected into the window's page before its own scripts: Qt's web-channel client
// followed by the `KelmoShell` global object.
#pragma once

#include <QString>

namespace kelmo {

// Name under which the bridge object is published on the web channel.
inline constexpr const char* BRIDGE_OBJECT_NAME = "kelmoShell";

QString interface_script();

}  // namespace kelmo
