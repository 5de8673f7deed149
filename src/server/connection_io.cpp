#include "server/connection_io.h"

#include <boost/asio/use_awaitable.hpp>

#include "server/json_parse.h"
#include "server/spawn.h"

namespace kelmo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

inline constexpr std::size_t WEBSOCKET_MESSAGE_LIMIT = 64u * 1024 * 1024;

asio::awaitable<IncomingFrame> read_json_frame(WebSocket& socket, beast::flat_buffer& buffer) {
  buffer.clear();
  boost::system::error_code ec;
  co_await socket.async_read(buffer, with_error(ec));
  if (ec) co_return IncomingFrame{true, std::nullopt};
  if (!socket.got_text()) co_return IncomingFrame{};
  // A flat buffer holds the message in one piece.
  const auto data = buffer.data();
  json value = parse_json(std::string_view(static_cast<const char*>(data.data()), data.size()));
  buffer.clear();
  if (value.is_discarded()) co_return IncomingFrame{};
  co_return IncomingFrame{false, std::move(value)};
}

void configure_websocket(WebSocket& socket) {
  socket.read_message_max(WEBSOCKET_MESSAGE_LIMIT);
  // Each queued message goes out as one frame, however long.
  socket.auto_fragment(false);
}

void release_socket(const SplitSocket& parts) {
  // Closing the socket ends a write that is stuck on a client that stopped reading; no thread
  // sends from its frame after this, and the frame stays with the write until its handler.
  boost::system::error_code ec;
  beast::get_lowest_layer(*parts.incoming).socket().close(ec);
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
  beast::flat_buffer buffer;
  for (;;) {
    if (member.writer().reader_must_wait()) co_await member.writer().wait_to_read();
    IncomingFrame frame = co_await read_json_frame(member.socket(), buffer);
    if (frame.ended) co_return;
    if (frame.message) step(*frame.message);
  }
}

}  // namespace kelmo
