// One window WebSocket on "/ui": its membership in the hub and the step that the shared
// connection loop (connection_io.h) runs for each action. The window protocol itself is in
// ui_protocol.h.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/connection_io.h"
#include "server/hub.h"
#include "server/socket_writer.h"

namespace kelmo {

// Runs until the socket ends. The stream's executor must be a strand.
boost::asio::awaitable<void> run_ui_connection(std::shared_ptr<WebSocket> socket, HubHandle hub);

// One action of window client `id`: `handle_ui_action` under the lock.
ProtocolStep ui_step(HubHandle hub, ConnectionId id);

}  // namespace kelmo
