// The relay in-process on loopback, for tests that read its HubState while real clients
// talk to it: its queue limits are the test's, and the sockets' queues can be looked at.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "protocol_clients.h"
#include "server/drops.h"
#include "server/hub.h"
#include "server/runtime.h"
#include "server/server.h"
#include "server/spawn.h"

namespace kelmo_test {

struct Registered {
  std::size_t connected_profiles = 0;
  std::size_t extension_connections = 0;
  std::size_t window_clients = 0;
  bool operator==(const Registered&) const = default;
  friend void PrintTo(const Registered& r, std::ostream* out) {
    *out << r.connected_profiles << " connected profiles, " << r.extension_connections
         << " extension connections, " << r.window_clients << " window clients";
  }
};

inline Registered registered(const kelmo::HubHandle& hub) {
  auto state = hub->lock();
  Registered r;
  for (const kelmo::Profile& p : state->profiles) r.connected_profiles += p.connected;
  r.extension_connections = state->connections.size();
  r.window_clients = state->ui_clients.size();
  return r;
}

inline kelmo::HubHandle make_hub(const TempDir& data, std::uint16_t port) {
  kelmo::HubState state;
  state.run_id = "1";
  state.listen_port = port;
  state.profiles_path = data.path / "profiles.json";
  return std::make_shared<kelmo::Hub>(std::move(state));
}

// The relay in-process on a free port, with the queue limits of the test's choice.
struct InProcessRelay {
  explicit InProcessRelay(kelmo::SocketLimits limits) {
    hub->lock()->socket_limits = limits;
    kelmo::spawn_quietly(runtime.io().get_executor(),
                         kelmo::run_server(hub, std::make_shared<kelmo::ServerError>()));
    runtime.start();
    ready = wait_until([&] { return http_get(port, "/status").status == 200; });
  }
  ~InProcessRelay() { runtime.stop(); }

  // Drops of kind "monitor" with a long link (64 KiB unless told), as the HTTP route
  // dispatches them.
  void dispatch_drops(int count, std::size_t link_bytes = 64 << 10) {
    const std::string link = "https://kelmo.test/" + std::string(link_bytes, 'x');
    auto state = hub->lock();
    for (int i = 0; i < count; ++i)
      kelmo::dispatch_drop(*state, kelmo::DropKind::monitor, link, std::nullopt);
  }

  // The queue of the one extension connection, or of the one window client; null while there
  // is none.
  std::shared_ptr<kelmo::SocketQueue> extension_queue() {
    auto state = hub->lock();
    return state->connections.size() == 1 ? state->connections.begin()->second.sender.queue()
                                          : nullptr;
  }
  std::shared_ptr<kelmo::SocketQueue> window_queue() {
    auto state = hub->lock();
    return state->ui_clients.size() == 1 ? state->ui_clients.begin()->second.queue() : nullptr;
  }

  // Gives the sockets that the relay accepts from now on a send buffer of `bytes` (the kernel
  // doubles it), as a listening socket passes its size on: a long frame then waits in the
  // relay's queue, not in the kernel. False when the listening socket was not found.
  bool narrow_send_buffers(int bytes) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(entry.path().filename().c_str());
      sockaddr_in local{};
      socklen_t size = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
          local.sin_family != AF_INET || ntohs(local.sin_port) != port)
        continue;
      int listening = 0;
      socklen_t length = sizeof listening;
      if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening)
        continue;
      return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
    }
    return false;
  }

  TempDir data;
  std::uint16_t port = pick_free_port();
  kelmo::HubHandle hub = make_hub(data, port);
  kelmo::RelayRuntime runtime{2};
  bool ready = false;
};

// A client with a small receive buffer, so that little of what it does not read is held by
// the kernel.
inline std::unique_ptr<JsonClient> connect_small(std::uint16_t port, const std::string& path,
                                          const std::string& origin) {
  auto client = std::make_unique<JsonClient>();
  EXPECT_TRUE(client->ws.connect(port, path, origin, 4096));
  return client;
}

}  // namespace kelmo_test
