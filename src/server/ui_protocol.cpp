#include "server/ui_protocol.h"

namespace kelmo {

ConnectionId open_ui_client(HubState& state, SocketSender sender) {
  const ConnectionId id = ++state.next_client_id;
  state.ui_clients.emplace(id, std::move(sender));
  return id;
}

void handle_ui_action(HubState&, ConnectionId, const json&) {}

void close_ui_client(HubState& state, ConnectionId client) { state.ui_clients.erase(client); }

}  // namespace kelmo
