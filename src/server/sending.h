// Sending to sockets under the hub lock. Nothing here waits or reports a failure: a message
// for a connection that is gone, an unbound profile or an unknown id is dropped silently.
#pragma once

#include <string_view>
#include <unordered_map>

#include "server/hub.h"

namespace kelmo {

// One message to one extension connection.
void send_to_connection(HubState& state, ConnectionId id, const json& message);
// One message to the extension connection bound to a profile.
void send_to_profile(HubState& state, std::string_view profile_id, const json& message);
// One message to every extension connection, bound or not.
void broadcast_to_extensions(HubState& state, const json& message);
// One message to every window client, serialised once.
void broadcast_to_ui(std::unordered_map<ConnectionId, SocketSender>& ui_clients, const json& message);
// {"action":"PEERS","connected":N} to every extension connection.
void broadcast_peers(HubState& state);
// {"type":"profile","profile":...} for one profile to every window client.
void publish_profile(HubState& state, std::string_view profile_id);

}  // namespace kelmo
