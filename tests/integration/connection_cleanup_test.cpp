// A WebSocket connection leaves the hub however it ends: when its protocol step throws, when
// the runtime stops while it is open, and when it stops reading until its queue is past its
// limits (while a window that reads gets a snapshot larger than them). The relay runs
// in-process on loopback, so the test can read its HubState afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "in_process_relay.h"
#include "server/connection_io.h"
#include "server/drops.h"
#include "server/extension_connection.h"
#include "server/extension_protocol.h"
#include "server/runtime.h"
#include "server/server.h"
#include "server/spawn.h"
#include "server/ui_connection.h"
#include "server/ui_protocol.h"

namespace {

using namespace kelmo_test;

// Each accepted WebSocket runs the real membership and connection loop with a route's real
// step followed by a throw.
class ThrowingSteps {
 public:
  ThrowingSteps() : acceptor_(runtime_.io(), loopback(0)) {
    kelmo::spawn_quietly(runtime_.io().get_executor(), accept_all());
    runtime_.start();
  }
  ~ThrowingSteps() { runtime_.stop(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  TempDir data_;

 public:
  kelmo::HubHandle hub = make_hub(data_, 0);

 private:
  asio::awaitable<void> accept_all() {
    for (;;) {
      tcp::socket socket =
          co_await acceptor_.async_accept(asio::make_strand(runtime_.io()), asio::use_awaitable);
      const auto strand = socket.get_executor();
      kelmo::spawn_quietly(strand, serve(std::move(socket)));
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    auto ws = std::make_shared<kelmo::WebSocket>(beast::tcp_stream(std::move(socket)));
    http::request<http::string_body> req;
    beast::flat_buffer buffer;
    co_await http::async_read(ws->next_layer(), buffer, req, asio::use_awaitable);
    co_await ws->async_accept(req, asio::use_awaitable);
    const bool window = req.target() == "/ui";
    const auto executor = co_await asio::this_coro::executor;
    kelmo::HubMembership member(hub, std::move(ws),
                                window ? kelmo::open_ui_client : kelmo::open_extension_connection,
                                window ? kelmo::close_ui_client : kelmo::close_extension_connection);
    const kelmo::ProtocolStep step = window ? kelmo::ui_step(hub, member.id())
                                            : kelmo::extension_step(hub, member.id(), executor, {});
    const kelmo::ProtocolStep throwing = [&step](const kelmo::json& message) {
      step(message);
      throw std::runtime_error("protocol step failed");
    };
    co_await kelmo::run_connection_loop(member, throwing);
  }

  kelmo::RelayRuntime runtime_{2};
  tcp::acceptor acceptor_;
};

TEST(ConnectionCleanup, AThrowingProtocolStepLeavesNoConnectedProfileNorWindowClient) {
  ThrowingSteps relay;
  auto extension = connect_extension(relay.port());
  auto window = std::make_unique<JsonClient>();
  ASSERT_TRUE(window->ws.connect(relay.port(), "/ui", ""));

  extension->send(hello("profile-throwing"));
  window->send({{"action", "snapshot"}});
  // The socket is released only after the connection has left the hub. What the steps
  // queued is dropped with the socket.
  EXPECT_TRUE(extension->ws.wait_closed());
  EXPECT_TRUE(window->ws.wait_closed());
  EXPECT_EQ(registered(relay.hub), Registered{});
  // The real step ran before the throw: the profile is known, and no longer connected.
  auto state = relay.hub->lock();
  ASSERT_EQ(state->profiles.size(), 1u);
  EXPECT_EQ(state->profiles[0].id, "profile-throwing");
  EXPECT_TRUE(state->connection_by_profile.empty());
}

TEST(ConnectionCleanup, StoppingTheRuntimeWithConnectionsOpenUnregistersThem) {
  TempDir data;
  const std::uint16_t port = pick_free_port();
  kelmo::HubHandle hub = make_hub(data, port);
  auto runtime = std::make_unique<kelmo::RelayRuntime>(2);
  kelmo::spawn_quietly(runtime->io().get_executor(),
                       kelmo::run_server(hub, std::make_shared<kelmo::ServerError>()));
  runtime->start();
  ASSERT_TRUE(wait_until([&] { return http_get(port, "/status").status == 200; }));

  auto extension = connect_extension(port);
  extension->send(hello("profile-at-shutdown"));
  ASSERT_EQ(extension->next()["action"], "NAME");
  auto window = connect_window(port);
  ASSERT_EQ(registered(hub), (Registered{1, 1, 1}));

  // Stopping leaves the coroutines suspended; destroying the io_context destroys their frames.
  runtime->stop();
  runtime.reset();
  EXPECT_EQ(registered(hub), Registered{});
  auto state = hub->lock();
  EXPECT_TRUE(state->connection_by_profile.empty());
}

TEST(ConnectionCleanup, AConnectionThatStopsReadingLeavesTheHubPastItsQueueLimit) {
  InProcessRelay relay({.hard_bytes = 1 << 20, .soft_bytes = SIZE_MAX});
  ASSERT_TRUE(relay.ready);
  auto extension = connect_small(relay.port, "/", EXTENSION_ORIGIN);
  extension->send(hello("profile-stalled"));
  ASSERT_EQ(extension->next()["action"], "NAME");
  auto window = connect_small(relay.port, "/ui", "http://127.0.0.1:" + std::to_string(relay.port));
  window->send({{"action", "snapshot"}});
  ASSERT_FALSE(window->next_of_type("larkbell").is_null());
  ASSERT_EQ(registered(relay.hub), (Registered{1, 1, 1}));

  // Neither reads from here on, while drops keep coming.
  EXPECT_TRUE(wait_until([&] {
    relay.dispatch_drops(4);
    return registered(relay.hub) == Registered{};
  }));
  auto state = relay.hub->lock();
  ASSERT_EQ(state->profiles.size(), 1u);
  EXPECT_EQ(state->profiles[0].id, "profile-stalled");
  EXPECT_TRUE(state->connection_by_profile.empty());
}

TEST(ConnectionCleanup, AReadingWindowGetsASnapshotLargerThanTheHardLimitAndStays) {
  InProcessRelay relay({.hard_bytes = 1 << 20});
  ASSERT_TRUE(relay.ready);
  relay.dispatch_drops(40);  // the replay alone is 40 long links, over 2.5 MiB
  auto window = connect_small(relay.port, "/ui", "http://127.0.0.1:" + std::to_string(relay.port));
  window->send({{"action", "snapshot"}});
  EXPECT_EQ(window->next()["type"], "server");
  EXPECT_EQ(window->next()["type"], "larkbell");
  for (int i = 0; i < 40; ++i) {
    json replay = window->next();
    ASSERT_EQ(replay["type"], "drop") << i;
    EXPECT_EQ(replay["drop"]["id"], "1-" + std::to_string(i + 1));
    EXPECT_EQ(replay["replay"], true);
  }
  // Still registered, and it gets what comes next.
  relay.dispatch_drops(1);
  const json next = window->next();
  EXPECT_EQ(next["type"], "drop");
  EXPECT_FALSE(next.contains("replay"));
  EXPECT_EQ(registered(relay.hub).window_clients, 1u);
}

}  // namespace
