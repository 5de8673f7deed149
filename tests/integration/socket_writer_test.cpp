// The writer of a real WebSocket: queue order, the close frame as the last thing written, a
// failed write, and the owner's stop. The relay's side runs in-process on a real socket pair.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_harness.h"
#include "server/connection_io.h"
#include "server/socket_writer.h"
#include "server/spawn.h"

namespace {

using namespace kelmo_test;
using kelmo::SplitSocket;

// Accepts one WebSocket on a loopback port and splits it on its strand, as the relay does.
class ServerSide {
 public:
  ServerSide() {
    kelmo::spawn_quietly(io_.get_executor(), accept_one());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ServerSide() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  SplitSocket& parts() {
    if (!parts_) parts_ = split_.get_future().get();
    return *parts_;
  }
  // Runs `fn` on the socket's strand and waits for it.
  void on_strand(std::function<void()> fn) {
    std::promise<void> done;
    asio::post(parts().incoming->get_executor(), [&] {
      fn();
      done.set_value();
    });
    done.get_future().get();
  }

 private:
  asio::awaitable<void> accept_one() {
    auto socket = co_await acceptor_.async_accept(asio::make_strand(io_), asio::use_awaitable);
    tcp::socket plain(std::move(socket));
    const auto strand = plain.get_executor();
    kelmo::spawn_quietly(strand, upgrade(std::move(plain)));
  }
  asio::awaitable<void> upgrade(tcp::socket socket) {
    auto ws = std::make_shared<kelmo::WebSocket>(beast::tcp_stream(std::move(socket)));
    co_await ws->async_accept(asio::use_awaitable);
    split_.set_value(kelmo::split_socket(ws));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_{io_, loopback(0)};
  std::promise<SplitSocket> split_;
  std::optional<SplitSocket> parts_;
  std::vector<std::thread> threads_;
};

bool queue_closed(const SplitSocket& parts) {
  return wait_until([&] { return parts.sender.queue()->closed(); });
}

TEST(SocketWriter, SendsInQueueOrderAndEndsWithTheCloseFrame) {
  ServerSide server;
  WsClient client;
  ASSERT_TRUE(client.connect(server.port(), "/", ""));
  const kelmo::SocketSender& sender = server.parts().sender;
  for (int i = 0; i < 100; ++i) sender.send_text("{\"n\":" + std::to_string(i) + "}");
  sender.send_close();
  sender.send_text("{\"after\":\"close\"}");
  for (int i = 0; i < 100; ++i) ASSERT_EQ(client.read(), "{\"n\":" + std::to_string(i) + "}");
  // Nothing after the close frame: the next read ends with the close.
  EXPECT_EQ(client.read(), std::nullopt);
  EXPECT_EQ(client.end_reason(), websocket::error::closed);
  ASSERT_TRUE(queue_closed(server.parts()));
  sender.send_text("{\"later\":true}");
  EXPECT_TRUE(sender.queue()->drain().empty());
}

TEST(SocketWriter, AFailedWriteEndsTheWriterSilently) {
  ServerSide server;
  WsClient client;
  ASSERT_TRUE(client.connect(server.port(), "/", ""));
  SplitSocket& parts = server.parts();
  // The relay's side can no longer send: the first write fails.
  ::shutdown(beast::get_lowest_layer(*parts.incoming).socket().native_handle(), SHUT_WR);
  parts.sender.send_text("{\"first\":1}");
  ASSERT_TRUE(queue_closed(parts));
  parts.sender.send_text("{\"second\":2}");
  EXPECT_TRUE(parts.sender.queue()->drain().empty());
}

TEST(SocketWriter, AQueueKeptPastItsRuntimeIsHarmless) {
  kelmo::SocketSender kept;
  {
    ServerSide server;
    WsClient client;
    ASSERT_TRUE(client.connect(server.port(), "/", ""));
    kept = server.parts().sender;
    kept.send_text("{\"n\":1}");
    ASSERT_EQ(client.read(), "{\"n\":1}");
  }
  // The runtime and the writer are gone, as at exit with the hub still alive.
  kept.send_text("{\"late\":true}");
  kept.send_close();
}

TEST(SocketWriter, TheOwnersStopDropsWhatIsStillQueued) {
  ServerSide server;
  WsClient client;
  ASSERT_TRUE(client.connect(server.port(), "/", "", 4096));
  SplitSocket& parts = server.parts();
  // Far more than the socket buffers take while the client does not read.
  const int sent = 16;
  const std::string big = "\"" + std::string(1 << 20, 'x') + "\"";
  for (int i = 0; i < sent; ++i) parts.sender.send_text(big);
  // The connection's end: stop the writer and let go of the socket.
  server.on_strand([&] { kelmo::release_socket(parts); });
  ASSERT_TRUE(queue_closed(parts));
  parts.sender.send_text("{\"late\":true}");
  EXPECT_TRUE(parts.sender.queue()->drain().empty());
  int received = 0;
  while (client.read()) ++received;
  EXPECT_LT(received, sent);
}

}  // namespace
