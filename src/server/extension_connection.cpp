#include "server/extension_connection.h"

#include <boost/asio/this_coro.hpp>

#include "server/extension_protocol.h"
#include "server/spawn.h"

namespace kelmo {

namespace asio = boost::asio;

ProtocolStep extension_step(HubHandle hub, ConnectionId id, asio::any_io_executor executor,
                            RelayTimings timings) {
  return [hub = std::move(hub), id, executor = std::move(executor),
          timings](const json& message) {
    const ExtensionPrepared prepared = prepare_extension_message(message);
    ExtensionFollowUp follow_up;
    {
      auto state = hub->lock();
      follow_up = handle_extension_message(*state, id, message, prepared, now_ms());
    }
    if (follow_up.larkbell_watchdog_seq) {
      run_after(executor, timings.larkbell_watchdog,
                [hub, seq = *follow_up.larkbell_watchdog_seq] {
                  auto state = hub->lock();
                  larkbell_watchdog_expired(*state, seq);
                });
    }
  };
}

asio::awaitable<void> run_extension_connection(std::shared_ptr<WebSocket> socket, HubHandle hub,
                                               RelayTimings timings) {
  const auto executor = co_await asio::this_coro::executor;
  HubMembership member(hub, std::move(socket), open_extension_connection,
                       close_extension_connection);
  run_after(executor, timings.legacy_grace, [hub, id = member.id()] {
    auto state = hub->lock();
    legacy_grace_expired(*state, id);
  });
  const ProtocolStep step = extension_step(hub, member.id(), executor, timings);
  co_await run_connection_loop(member, step);
}

}  // namespace kelmo
