/*
 * Joins a window socket to the hub with the window open and close functions, then runs the shared
 * read loop with this connection's step.
 */
#include "server/ui_connection.h"

#include "server/ui_protocol.h"

namespace kelmo {

namespace asio = boost::asio;

ProtocolStep ui_step(HubHandle hub, ConnectionId id) {
  return [hub = std::move(hub), id](const json& message) {
    // The link is judged before the lock is taken, so only the handling itself runs under it.
    const UiPrepared prepared = prepare_ui_action(message);
    auto state = hub->lock();
    handle_ui_action(*state, id, message, prepared);
  };
}

asio::awaitable<void> run_ui_connection(std::shared_ptr<WebSocket> socket, HubHandle hub) {
  HubMembership member(hub, std::move(socket), open_ui_client, close_ui_client);
  const ProtocolStep step = ui_step(hub, member.id());
  co_await run_connection_loop(member, step);
}

}  // namespace kelmo
