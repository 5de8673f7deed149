// The window protocol as plain functions on the locked `HubState`: registration, one parsed
// action, and removal of a window client. They never wait; they only queue.
#pragma once

#include "server/hub.h"

namespace kelmo {

// Registers a window client; returns its id from `next_client_id`. Sends nothing.
ConnectionId open_ui_client(HubState& state, SocketSender sender);
// One frame that parsed as JSON.
void handle_ui_action(HubState& state, ConnectionId client, const json& message);
// The client's read loop has ended.
void close_ui_client(HubState& state, ConnectionId client);

}  // namespace kelmo
