// The life of one extension WebSocket on "/": registration, the frame loop and the clean-up.
// The protocol itself is in extension_protocol.h; this file only reads, parses, locks, calls
// and starts the timers that a step asks for.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/hub.h"
#include "server/server.h"
#include "server/socket_writer.h"

namespace kelmo {

// Runs until the socket ends. The stream's executor must be a strand.
boost::asio::awaitable<void> run_extension_connection(std::shared_ptr<WebSocket> socket,
                                                      HubHandle hub, RelayTimings timings);

}  // namespace kelmo
