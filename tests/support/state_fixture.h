// Small helpers for tests of the plain relay functions: build a HubState with profiles and
// sockets, and read back what was queued on a socket, without any network.
#pragma once

#include <string>
#include <vector>

#include "server/hub.h"

namespace kelmo::testing {

// Every frame queued so far on `sender`, taken off the queue; a close frame reads as "CLOSE".
inline std::vector<std::string> take_frames(const SocketSender& sender) {
  std::vector<std::string> out;
  for (const OutgoingFrame& f : sender.queue()->drain())
    out.push_back(f.is_close() ? std::string("CLOSE") : f.payload());
  return out;
}

// The queued text frames parsed as JSON (close frames left out).
inline std::vector<json> take_messages(const SocketSender& sender) {
  std::vector<json> out;
  for (const OutgoingFrame& f : sender.queue()->drain())
    if (!f.is_close()) out.push_back(json::parse(f.payload()));
  return out;
}

inline Profile make_profile(std::string id, bool connected = false, bool legacy = false) {
  Profile p;
  p.id = std::move(id);
  p.name = "Perfil";
  p.connected = connected;
  p.legacy = legacy;
  return p;
}

// Opens an extension connection record (as the connection task would) and returns its sender.
inline SocketSender add_extension(HubState& state, ConnectionId& id_out) {
  SocketSender sender;
  id_out = ++state.next_client_id;
  state.connections.emplace(id_out, ExtensionConnection{std::nullopt, sender});
  return sender;
}

// A connected profile bound to a fresh extension connection.
inline SocketSender add_bound_profile(HubState& state, const std::string& profile_id,
                                      bool legacy = false) {
  ConnectionId id = 0;
  SocketSender sender = add_extension(state, id);
  state.connections[id].profile_id = profile_id;
  state.connection_by_profile[profile_id] = id;
  state.profiles.push_back(make_profile(profile_id, true, legacy));
  return sender;
}

inline SocketSender add_ui_client(HubState& state) {
  SocketSender sender;
  state.ui_clients.emplace(++state.next_client_id, sender);
  return sender;
}

}  // namespace kelmo::testing
