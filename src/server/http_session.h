// One HTTP connection of the relay: requests read in turn (bounded in size, and each step in
// time on TCP), routed, answered, until one closes the connection or becomes a WebSocket. It
// runs on a Beast TCP stream in the relay and on Beast's in-memory test stream in the fuzz
// target; only the TCP stream can be upgraded (on the test stream an acceptable upgrade request
// ends the session).
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "server/hub.h"
#include "server/timings.h"

namespace kelmo {

struct HttpSessionContext {
  HubHandle hub;
  RelayTimings timings;
  std::uint16_t bound_port;  // for the Host check only; the routes use `listen_port`
};

// Instantiated for boost::beast::tcp_stream and boost::beast::test::stream.
template <typename Stream>
boost::asio::awaitable<void> run_http_session(Stream stream, HttpSessionContext ctx);

}  // namespace kelmo
