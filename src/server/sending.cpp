/*
 * Serialises each JSON message to compact text and pushes it onto socket queues. A single send
 * looks up the connection, or the profile's bound connection and then that connection, and returns
 * without a trace when either lookup fails. A broadcast builds one shared string that every
 * queue's frame points to, so the text is serialised only once whatever the number of receivers.
 */
#include "server/sending.h"

namespace kelmo {

void send_to_connection(HubState& state, ConnectionId id, const json& message) {
  auto it = state.connections.find(id);
  if (it == state.connections.end()) return;
  it->second.sender.send_text(to_compact_text(message));
}

void send_to_profile(HubState& state, std::string_view profile_id, const json& message) {
  auto it = state.connection_by_profile.find(std::string(profile_id));
  if (it == state.connection_by_profile.end()) return;
  send_to_connection(state, it->second, message);
}

void broadcast_to_extensions(HubState& state, const json& message) {
  // Returning before serialising spares the work when nobody would receive the text.
  if (state.connections.empty()) return;
  // Every queue holds the same string, yet each one still counts its full `frame_cost` towards its
  // own limits.
  auto text = std::make_shared<const std::string>(to_compact_text(message));
  for (auto& [id, connection] : state.connections) connection.sender.send_text(text);
}

void broadcast_to_ui(std::unordered_map<ConnectionId, SocketSender>& ui_clients, const json& message) {
  if (ui_clients.empty()) return;
  auto text = std::make_shared<const std::string>(to_compact_text(message));
  for (auto& [id, sender] : ui_clients) sender.send_text(text);
}

void broadcast_peers(HubState& state) {
  broadcast_to_extensions(state, json{{"action", "PEERS"}, {"connected", state.profiles.connected_count()}});
}

void publish_profile(HubState& state, std::string_view profile_id) {
  const Profile* profile = find_profile(state.profiles, profile_id);
  if (!profile) return;
  broadcast_to_ui(state.ui_clients, json{{"type", "profile"}, {"profile", profile_to_json(*profile)}});
}

}  // namespace kelmo
