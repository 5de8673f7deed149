// One extension WebSocket on "/": its membership in the hub, its legacy grace timer and the
// step that the shared connection loop (connection_io.h) runs for each message. The protocol
// itself is in extension_protocol.h; the step only locks, calls and starts the timers that a
// message asks for.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/connection_io.h"
#include "server/hub.h"
#include "server/timings.h"
#include "server/socket_writer.h"

namespace kelmo {

// Runs until the socket ends. The stream's executor must be a strand.
boost::asio::awaitable<void> run_extension_connection(std::shared_ptr<WebSocket> socket,
                                                      HubHandle hub, RelayTimings timings);

// One message of connection `id`: `handle_extension_message` under the lock, then the
// Larkbell watchdog it asks for, on `executor`.
ProtocolStep extension_step(HubHandle hub, ConnectionId id,
                            boost::asio::any_io_executor executor, RelayTimings timings);

}  // namespace kelmo
