// The writer of a real WebSocket: queue order, the close frame as the last thing written, a
// failed write, and the owner's stop. The relay's side runs in-process on a real socket pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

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

// A client that never reads while frames keep coming is closed once past its queue's limits,
// and its queue then takes nothing more: past the hard limit at once, past the soft one when
// no write has completed for the (shortened) hold, with the hard limit out of reach.
TEST(SocketWriter, AClientThatNeverReadsIsClosedPastTheQueueLimits) {
  struct Case {
    const char* name;
    kelmo::QueueLimits limits;
  };
  for (const Case& c : {Case{"hard", {.hard_bytes = 4 << 20, .soft_bytes = SIZE_MAX}},
                        Case{"soft", {.soft_bytes = 1 << 20, .soft_hold = 100ms}}}) {
    SCOPED_TRACE(c.name);
    ServerSide server;
    WsClient client;
    ASSERT_TRUE(client.connect(server.port(), "/", "", 4096));
    SplitSocket& parts = server.parts();
    const std::shared_ptr<kelmo::SocketQueue>& queue = parts.sender.queue();
    queue->set_limits(c.limits);
    const auto frame =
        std::make_shared<const std::string>("\"" + std::string(64 << 10, 'x') + "\"");
    std::size_t most = 0;
    ASSERT_TRUE(wait_until([&] {
      for (int i = 0; i < 4; ++i) parts.sender.send_text(frame);
      most = std::max(most, queue->unsent_bytes());
      return queue->over_limit();
    }));
    EXPECT_LE(most, c.limits.hard_bytes);
    const std::size_t at_limit = queue->unsent_bytes();
    for (int i = 0; i < 16; ++i) parts.sender.send_text(frame);
    EXPECT_LE(queue->unsent_bytes(), at_limit);
    // The socket is closed on its strand: the pending write fails and ends the writer.
    ASSERT_TRUE(queue_closed(parts));
    bool open = true;
    server.on_strand([&] { open = beast::get_lowest_layer(*parts.incoming).socket().is_open(); });
    EXPECT_FALSE(open);
    EXPECT_TRUE(client.wait_closed());
  }
}

// Many WebSockets on a runtime of `threads` threads, each split as the relay does.
class ManySockets {
 public:
  ManySockets(int sockets, int threads) : wanted_(sockets) {
    kelmo::spawn_quietly(io_.get_executor(), accept_all());
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    for (int i = 0; i < sockets; ++i) {
      clients_.push_back(std::make_unique<WsClient>());
      EXPECT_TRUE(clients_.back()->connect(port(), "/", ""));
    }
    parts_ = all_.get_future().get();
  }
  ~ManySockets() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<SplitSocket>& parts() { return parts_; }
  WsClient& client(std::size_t i) { return *clients_[i]; }
  asio::io_context& io() { return io_; }

 private:
  asio::awaitable<void> accept_all() {
    std::vector<SplitSocket> parts;
    for (int i = 0; i < wanted_; ++i) {
      auto socket = co_await acceptor_.async_accept(asio::make_strand(io_), asio::use_awaitable);
      auto ws = std::make_shared<kelmo::WebSocket>(beast::tcp_stream(std::move(socket)));
      co_await ws->async_accept(asio::use_awaitable);
      parts.push_back(kelmo::split_socket(ws));
    }
    all_.set_value(std::move(parts));
  }

  const int wanted_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_{io_, loopback(0)};
  std::promise<std::vector<SplitSocket>> all_;
  std::vector<SplitSocket> parts_;
  std::vector<std::unique_ptr<WsClient>> clients_;
  std::vector<std::thread> threads_;
};

// Queues "a" then "b" on every socket inside one fan-out, as a drop under the hub lock does.
void fan_out_two_frames(std::vector<SplitSocket>& parts, bool helped) {
  {
    kelmo::FanOutScope fan_out(parts.size());
    for (auto& p : parts) p.sender.send_text("{\"f\":\"a\"}");
    for (auto& p : parts) p.sender.send_text("{\"f\":\"b\"}");
  }
  if (helped) kelmo::help_fan_out();
}

// Wider than the runtime, so that the fan-out's helpers take part; from a runtime thread
// (as the relay's sessions send), from another thread, with and without the sender's help
// after the lock, and on a runtime of one thread, where no helper can run before the
// sender has let go.
TEST(SocketWriter, AFanOutReachesEverySocketInOrderWhoeverStartsTheWriters) {
  struct Case {
    const char* name;
    int threads;
    bool on_runtime;
    bool helped;
  };
  for (const Case& c : {Case{"runtime thread, helped", 4, true, true},
                        Case{"runtime thread, helpers only", 4, true, false},
                        Case{"other thread, helped", 4, false, true},
                        Case{"one runtime thread, helped", 1, true, true},
                        Case{"one runtime thread, helpers only", 1, true, false}}) {
    SCOPED_TRACE(c.name);
    ManySockets sockets(12, c.threads);
    auto& parts = sockets.parts();
    for (int round = 0; round < 3; ++round) {
      if (c.on_runtime) {
        std::promise<void> done;
        asio::post(sockets.io(), [&] {
          fan_out_two_frames(parts, c.helped);
          done.set_value();
        });
        done.get_future().get();
      } else {
        fan_out_two_frames(parts, c.helped);
      }
      for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(sockets.client(i).read(), "{\"f\":\"a\"}");
        EXPECT_EQ(sockets.client(i).read(), "{\"f\":\"b\"}");
      }
    }
  }
}

}  // namespace
