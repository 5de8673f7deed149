#include "server/ui_connection.h"

#include "server/connection_io.h"
#include "server/ui_protocol.h"

namespace kelmo {

namespace asio = boost::asio;

asio::awaitable<void> run_ui_connection(std::shared_ptr<WebSocket> socket, HubHandle hub) {
  SplitSocket parts = split_socket(std::move(socket));

  ConnectionId id = 0;
  {
    auto state = hub->lock();
    id = open_ui_client(*state, parts.sender);
  }

  boost::beast::flat_buffer buffer;
  for (;;) {
    IncomingFrame frame = co_await read_json_frame(*parts.incoming, buffer);
    if (frame.ended) break;
    if (!frame.message) continue;
    auto state = hub->lock();
    handle_ui_action(*state, id, *frame.message);
  }

  {
    auto state = hub->lock();
    close_ui_client(*state, id);
  }
  release_socket(parts);
}

}  // namespace kelmo
