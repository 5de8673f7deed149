#include "server/connection_io.h"

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

#include "server/json_parse.h"
#include "server/spawn.h"

namespace kelmo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

inline constexpr std::size_t WEBSOCKET_MESSAGE_LIMIT = 64u * 1024 * 1024;
inline constexpr std::size_t WEBSOCKET_FRAME_LIMIT = 16u * 1024 * 1024;
// What the read buffer keeps between messages; a longer message's room is given back.
inline constexpr std::size_t READ_BUFFER_KEPT_BYTES = 64u * 1024;

// Beast limits only whole messages: it checks the length in each data frame's header, with
// what the message already holds, against `read_message_max`, and fails the connection with
// a close frame 1009 before it takes the payload. Each of its partial reads takes in at most
// one frame header, before that read delivers any payload. So the message is read piece by
// piece, and before each piece the limit is what it holds so far plus one frame: a header
// read in that piece then refuses a frame over the frame limit as it refuses a message over
// the message limit, and nothing of that message is handled.
// Each piece is told to the watch, which times a message that stops coming midway.
asio::awaitable<IncomingFrame> read_json_frame(WebSocket& socket, beast::flat_buffer& buffer,
                                               ProgressWatch& watch) {
  buffer.clear();
  boost::system::error_code ec;
  std::size_t received = 0;
  do {
    socket.read_message_max(std::min(WEBSOCKET_MESSAGE_LIMIT, received + WEBSOCKET_FRAME_LIMIT));
    received += co_await socket.async_read_some(buffer, 0, with_error(ec));
    if (ec) co_return IncomingFrame{true, std::nullopt};
    watch.message_piece(socket.is_message_done());
  } while (!socket.is_message_done());
  if (!socket.got_text()) {
    buffer.clear();
    co_return IncomingFrame{};
  }
  // A flat buffer holds the message in one piece.
  const auto data = buffer.data();
  json value = parse_json(std::string_view(static_cast<const char*>(data.data()), data.size()));
  buffer.clear();
  if (value.is_discarded()) co_return IncomingFrame{};
  co_return IncomingFrame{false, std::move(value)};
}

void configure_websocket(WebSocket& socket) {
  // Each queued message goes out as one frame, however long.
  socket.auto_fragment(false);
}

void release_socket(const SplitSocket& parts) {
  // Closing the socket ends a write that is stuck on a client that stopped reading; no thread
  // sends from its frame after this, and the frame stays with the write until its handler.
  // A client that still has bytes on their way (it half-closed while not reading) is reset.
  ProgressWatch::end_socket(beast::get_lowest_layer(*parts.incoming).socket());
  parts.writer.stop();
}

HubMembership::HubMembership(HubHandle hub, std::shared_ptr<WebSocket> socket, Register enter,
                             Unregister leave)
    : hub_(std::move(hub)), parts_(split_socket(std::move(socket))), leave_(leave) {
  auto state = hub_->lock();
  parts_.sender.queue()->set_limits(state->socket_limits);
  id_ = enter(*state, parts_.sender);
}

HubMembership::~HubMembership() {
  {
    auto state = hub_->lock();
    leave_(*state, id_);
  }
  release_socket(parts_);
}

asio::awaitable<void> run_connection_loop(const HubMembership& member,
                                          const ProtocolStep& step) {
  ProgressWatch& watch = member.writer().watch();
  beast::flat_buffer buffer;
  for (;;) {
    if (watch.reader_must_wait()) co_await watch.wait_to_read();
    IncomingFrame frame = co_await read_json_frame(member.socket(), buffer, watch);
    if (frame.ended) co_return;
    // An idle connection holds what an idle one needs, whatever it was sent before (the
    // runtime has malloc map long blocks apart, so freeing them gives them back).
    if (buffer.capacity() > READ_BUFFER_KEPT_BYTES) buffer.shrink_to_fit();
    if (frame.message) step(*frame.message);
  }
}

}  // namespace kelmo
