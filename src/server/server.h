// The relay server: binds 127.0.0.1:{listen_port} and serves HTTP and WebSocket routes on an
// Asio runtime until that runtime stops. Start-up failures become a text in `ServerError`.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/hub.h"
#include "server/server_error.h"
#include "server/timings.h"

namespace kelmo {

// Serves for the life of the runtime: accepting never ends on an error. Returns early only
// when the listener cannot be set up on the port, after storing the reason in `error`.
boost::asio::awaitable<void> run_server(HubHandle hub, std::shared_ptr<ServerError> error,
                                        RelayTimings timings = {});

}  // namespace kelmo
