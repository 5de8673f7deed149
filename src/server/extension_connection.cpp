#include "server/extension_connection.h"

#include <boost/asio/this_coro.hpp>

#include "server/connection_io.h"
#include "server/extension_protocol.h"
#include "server/spawn.h"

namespace kelmo {

namespace asio = boost::asio;

asio::awaitable<void> run_extension_connection(std::shared_ptr<WebSocket> socket, HubHandle hub,
                                               RelayTimings timings) {
  const auto executor = co_await asio::this_coro::executor;
  SplitSocket parts = split_socket(std::move(socket));

  ConnectionId id = 0;
  {
    auto state = hub->lock();
    id = open_extension_connection(*state, parts.sender);
  }
  run_after(executor, timings.legacy_grace, [hub, id] {
    auto state = hub->lock();
    legacy_grace_expired(*state, id);
  });

  boost::beast::flat_buffer buffer;
  for (;;) {
    IncomingFrame frame = co_await read_json_frame(*parts.incoming, buffer);
    if (frame.ended) break;
    if (!frame.message) continue;
    ExtensionFollowUp follow_up;
    {
      auto state = hub->lock();
      follow_up = handle_extension_message(*state, id, *frame.message);
    }
    if (follow_up.larkbell_watchdog_seq) {
      run_after(executor, timings.larkbell_watchdog, [hub, seq = *follow_up.larkbell_watchdog_seq] {
        auto state = hub->lock();
        larkbell_watchdog_expired(*state, seq);
      });
    }
  }

  {
    auto state = hub->lock();
    close_extension_connection(*state, id);
  }
  release_socket(parts);
}

}  // namespace kelmo
