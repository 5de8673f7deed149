// What the two WebSocket connection loops share: reading the next frame as JSON, and letting
// go of the socket at the end.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "server/hub.h"
#include "server/socket_writer.h"

namespace kelmo {

// Outcome of one read: the end of the stream, a frame to ignore, or a parsed JSON value.
struct IncomingFrame {
  bool ended = false;
  std::optional<json> message;  // none for binary frames and text that is not JSON
};

// Reads one whole message. Parsing happens here, before any lock is taken.
boost::asio::awaitable<IncomingFrame> read_json_frame(WebSocket& socket,
                                                      boost::beast::flat_buffer& buffer);

// Applies the WebSocket limits shared by both routes.
void configure_websocket(WebSocket& socket);

// The end of a connection: stop the writer (queued frames are dropped), then close the socket.
void release_socket(const SplitSocket& parts);

}  // namespace kelmo
