#include "server/extension_protocol.h"

namespace kelmo {

ConnectionId open_extension_connection(HubState& state, SocketSender sender) {
  const ConnectionId id = ++state.next_client_id;
  state.connections.emplace(id, ExtensionConnection{std::nullopt, std::move(sender)});
  return id;
}

ExtensionFollowUp handle_extension_message(HubState&, ConnectionId, const json&) { return {}; }

void legacy_grace_expired(HubState&, ConnectionId) {}

void larkbell_watchdog_expired(HubState&, std::uint64_t) {}

void close_extension_connection(HubState& state, ConnectionId id) { state.connections.erase(id); }

}  // namespace kelmo
