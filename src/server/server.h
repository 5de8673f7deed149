// The relay server: binds 127.0.0.1:{listen_port} and serves HTTP and WebSocket routes on an
// Asio runtime until that runtime stops. Start-up failures become a text in `ServerError`.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/hub.h"
#include "server/server_error.h"
#include "server/timings.h"

namespace kelmo {

// Serves for the life of the runtime. Returns after storing a text in `error` when the
// port cannot be bound, or when serving ends with an error.
boost::asio::awaitable<void> run_server(HubHandle hub, std::shared_ptr<ServerError> error,
                                        RelayTimings timings = {});

}  // namespace kelmo
