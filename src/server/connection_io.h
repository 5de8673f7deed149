// What the two WebSocket routes share: the connection's membership in the hub, the one loop
// that reads frames and hands each parsed message to the route's protocol step, and the
// release of the socket at the end.
#pragma once

#include <functional>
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

// Reads one whole message, telling `watch` of each piece. Parsing happens here, before any
// lock is taken. A message over 64 MiB, or with a frame over 16 MiB, ends the stream (a close
// frame 1009) unread.
boost::asio::awaitable<IncomingFrame> read_json_frame(WebSocket& socket,
                                                      boost::beast::flat_buffer& buffer,
                                                      ProgressWatch& watch);

// Sets what both routes share on a stream before its handshake.
void configure_websocket(WebSocket& socket);

// The end of a connection: close the socket by the watch's rule, then stop the writer and the
// watch (queued frames are dropped).
void release_socket(const SplitSocket& parts);

// A connection's place in the hub. Made by registering the socket under the lock; the
// destructor takes the lock, unregisters it and releases the socket, so every way out of a
// connection (its end, an exception, its frame destroyed as the runtime shuts down) cleans up.
// The programs' exit releases every connection in one step first (`close_all_connections`),
// so there unregistering finds nothing left to do. During that shutdown the hub is kept alive
// by the handle held here and the socket by `parts_`; wake-ups that unregistering queues for
// other sockets are dropped by the io_context with its other pending handlers.
class HubMembership {
 public:
  using Register = ConnectionId (*)(HubState&, SocketSender);
  using Unregister = void (*)(HubState&, ConnectionId);

  // Splits the socket (starting its writer) and registers its sender. Call on the
  // stream's strand.
  HubMembership(HubHandle hub, std::shared_ptr<WebSocket> socket, Register enter,
                Unregister leave);
  ~HubMembership();
  HubMembership(const HubMembership&) = delete;
  HubMembership& operator=(const HubMembership&) = delete;

  ConnectionId id() const { return id_; }
  WebSocket& socket() const { return *parts_.incoming; }
  const WriterHandle& writer() const { return parts_.writer; }

 private:
  HubHandle hub_;
  SplitSocket parts_;
  Unregister leave_;
  ConnectionId id_ = 0;
};

// One parsed message of a route: take the lock, call the protocol's plain function, release,
// then start what it returned.
using ProtocolStep = std::function<void(const json& message)>;

// Reads frames until the socket ends and hands each JSON message to `step`, one at a time and
// in order. Between two messages it waits while the connection's own queue is long, so a
// client queues for itself only as fast as it reads, and gives back the read buffer's room
// beyond a small working size. What `step` throws ends the loop (and so
// the connection). Pass a named step that outlives the call: g++ 12 destroys a temporary of a
// co_await expression twice when the awaited call throws.
boost::asio::awaitable<void> run_connection_loop(const HubMembership& member,
                                                 const ProtocolStep& step);

}  // namespace kelmo
