#include "server/server.h"

namespace kelmo {

// Placeholder until the relay's routes land.
boost::asio::awaitable<void> run_server(HubHandle, std::shared_ptr<ServerError>, RelayTimings) {
  co_return;
}

}  // namespace kelmo
