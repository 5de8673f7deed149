// The extension protocol as plain functions on the locked `HubState`: each call is one step
// of one extension connection (open, one parsed frame, a timer, close). They never wait; what
// must be started afterwards comes back as a value for the connection task to start.
#pragma once

#include <cstdint>
#include <optional>

#include "server/hub.h"

namespace kelmo {

// What a handled step asks its connection task to start once the lock is released.
struct ExtensionFollowUp {
  // Start `larkbell_watchdog` for this sequence number.
  std::optional<std::uint64_t> larkbell_watchdog_seq;
};

// Registers a new extension socket; returns its id from `next_client_id`. The caller then
// starts the legacy grace timer for it.
ConnectionId open_extension_connection(HubState& state, SocketSender sender);
// One frame that parsed as JSON.
ExtensionFollowUp handle_extension_message(HubState& state, ConnectionId id, const json& message);
// The legacy grace timer of a connection has run out.
void legacy_grace_expired(HubState& state, ConnectionId id);
// The Larkbell watchdog for `seq` has run out.
void larkbell_watchdog_expired(HubState& state, std::uint64_t seq);
// The connection's read loop has ended: remove its record and release its profile.
void close_extension_connection(HubState& state, ConnectionId id);

}  // namespace kelmo
