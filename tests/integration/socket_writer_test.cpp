// The writer of a real WebSocket: queue order, each message one frame however long, the close
// frame as the last thing written, a failed write, the owner's stop and the frame a stop or a
// close cuts off, and who starts the writers of a fan-out. The relay's side runs in-process on
// real loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_harness.h"
#include "server/connection_io.h"
#include "server/fanout.h"
#include "server/socket_writer.h"
#include "server/spawn.h"

namespace {

using namespace kelmo_test;
using kelmo::SplitSocket;

// Which strand the sockets get: the relay's (made from the accepting coroutine's
// any_io_executor), or one made from the io_context's own executor type.
enum class Strand { relay, io_context };

// Accepts WebSockets on a loopback port as the relay's accept loop does: each socket on a
// strand of its own, upgraded and split on that strand.
class ServerSide {
 public:
  explicit ServerSide(int threads = 2, Strand strand = Strand::relay) : strand_(strand) {
    kelmo::spawn_quietly(io_.get_executor(), accept_loop());
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ServerSide() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  asio::io_context& io() { return io_; }
  // The i-th socket split, in the order of the upgrades (waits for it).
  SplitSocket& parts(std::size_t i = 0) {
    std::unique_lock lock(mutex_);
    split_.wait_for(lock, 10s, [&] { return parts_.size() > i; });
    return parts_.at(i);
  }
  // Runs `fn` on the socket's strand and waits for it.
  void on_strand(const SplitSocket& parts, const std::function<void()>& fn) {
    std::promise<void> done;
    asio::post(parts.incoming->get_executor(), [&] {
      fn();
      done.set_value();
    });
    done.get_future().get();
  }

 private:
  asio::awaitable<void> accept_loop() {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      tcp::socket socket(io_);
      if (strand_ == Strand::relay)
        socket = co_await acceptor_.async_accept(asio::make_strand(executor), asio::use_awaitable);
      else
        socket = co_await acceptor_.async_accept(asio::make_strand(io_), asio::use_awaitable);
      const auto strand = socket.get_executor();
      kelmo::spawn_quietly(strand, upgrade(std::move(socket)));
    }
  }
  asio::awaitable<void> upgrade(tcp::socket socket) {
    auto ws = std::make_shared<kelmo::WebSocket>(beast::tcp_stream(std::move(socket)));
    kelmo::configure_websocket(*ws);
    co_await ws->async_accept(asio::use_awaitable);
    SplitSocket parts = kelmo::split_socket(ws);
    {
      std::lock_guard lock(mutex_);
      parts_.push_back(std::move(parts));
    }
    split_.notify_all();
  }

  const Strand strand_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_{io_, loopback(0)};
  std::mutex mutex_;
  std::condition_variable split_;
  std::deque<SplitSocket> parts_;  // a deque keeps references valid as it grows
  std::vector<std::thread> threads_;
};

bool queue_closed(const SplitSocket& parts) {
  return wait_until([&] { return parts.sender.queue()->closed(); });
}

// A text of `size` bytes that says where each of its bytes sits, so that a byte lost, doubled
// or out of place shows.
std::string numbered_text(std::size_t size) {
  std::string text;
  while (text.size() < size) text += std::to_string(text.size()) + ",";
  text.resize(size);
  return text;
}

// One frame as it came on the wire.
struct WireFrame {
  bool fin = false;
  int opcode = 0;
  bool masked = false;
  std::string payload;  // as it came, unmasked or not
};

// Takes the whole frames at the front of `bytes` off it.
std::vector<WireFrame> take_frames(std::string& bytes) {
  std::vector<WireFrame> frames;
  std::size_t at = 0;
  for (;;) {
    const std::size_t left = bytes.size() - at;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    if (left < 2) break;
    WireFrame frame{(byte(0) & 0x80) != 0, byte(0) & 0x0f, (byte(1) & 0x80) != 0, {}};
    std::uint64_t size = byte(1) & 0x7f;
    std::size_t head = 2;
    if (size >= 126) {
      const std::size_t extra = size == 126 ? 2 : 8;
      if (left < head + extra) break;
      size = 0;
      for (std::size_t i = 0; i < extra; ++i) size = size << 8 | byte(head + i);
      head += extra;
    }
    if (frame.masked) head += 4;
    if (left < head || left - head < size) break;
    frame.payload = bytes.substr(at + head, size);
    frames.push_back(std::move(frame));
    at += head + size;
  }
  bytes.erase(0, at);
  return frames;
}

// Raw bytes from the client's socket until `limit` have come or the socket ends.
std::string read_raw(tcp::socket& socket, std::size_t limit) {
  set_socket_timeout(socket.native_handle(), 10s);
  std::string got;
  std::vector<char> chunk(64 * 1024);
  while (got.size() < limit) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    got.append(chunk.data(), n);
    if (ec) break;
  }
  return got;
}

// Raw bytes from the client's socket, as they come, until `done` holds; false if it did not
// within the deadline.
template <typename Done>
bool read_raw_until(tcp::socket& socket, std::string& got, Done done) {
  std::vector<char> chunk(64 * 1024);
  return wait_until([&] {
    boost::system::error_code ec;
    while (socket.available(ec) > 0 && !ec)
      got.append(chunk.data(), socket.read_some(asio::buffer(chunk), ec));
    return done();
  });
}

// Each message is one text frame with FIN, however long, as a client that reads frames
// (not only messages) expects; long and short ones keep their queue order.
TEST(SocketWriter, SendsEachMessageAsOneFrameInQueueOrderAndEndsWithTheCloseFrame) {
  ServerSide server;
  WsClient client;
  ASSERT_TRUE(client.connect(server.port(), "/", ""));
  const kelmo::SocketSender& sender = server.parts().sender;
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i) texts.push_back("{\"n\":" + std::to_string(i) + "}");
  const std::size_t long_sizes[] = {(64 << 10) + 1, (1 << 20) + 3, 16 << 20};
  for (std::size_t i = 0; i < std::size(long_sizes); ++i)
    texts.insert(texts.begin() + 10 + 30 * i, numbered_text(long_sizes[i]));
  for (const std::string& text : texts) sender.send_text(text);
  sender.send_close();
  sender.send_text("{\"after\":\"close\"}");
  tcp::socket& raw = client.stream().next_layer();
  std::string bytes;
  std::vector<WireFrame> frames;
  ASSERT_TRUE(read_raw_until(raw, bytes, [&] {
    for (WireFrame& frame : take_frames(bytes)) frames.push_back(std::move(frame));
    return !frames.empty() && frames.back().opcode == 0x8;
  })) << frames.size() << " frames came";
  ASSERT_EQ(frames.size(), texts.size() + 1);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    EXPECT_TRUE(frames[i].fin);
    EXPECT_EQ(frames[i].opcode, 0x1);
    EXPECT_FALSE(frames[i].masked);
    ASSERT_TRUE(frames[i].payload == texts[i]) << "a frame of " << frames[i].payload.size()
                                               << " bytes for a text of " << texts[i].size();
  }
  EXPECT_TRUE(frames.back().fin);
  EXPECT_EQ(frames.back().payload, "");
  // Nothing after the close frame: the client answers it, the relay's side ends its half,
  // and the relay's close completes once the client has ended its own.
  asio::write(raw, asio::buffer(std::string("\x88\x80\0\0\0\0", 6)));
  EXPECT_EQ(bytes + read_raw(raw, SIZE_MAX), "");
  raw.close();
  ASSERT_TRUE(queue_closed(server.parts()));
  sender.send_text("{\"later\":true}");
  EXPECT_TRUE(sender.queue()->drain().empty());
  // What the writes took off the count is what the pushes put on it.
  EXPECT_EQ(sender.queue()->unsent_bytes(), 0u);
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
  server.on_strand(parts, [&] { kelmo::release_socket(parts); });
  ASSERT_TRUE(queue_closed(parts));
  parts.sender.send_text("{\"late\":true}");
  EXPECT_TRUE(parts.sender.queue()->drain().empty());
  int received = 0;
  while (client.read()) ++received;
  EXPECT_LT(received, sent);
}

// A client that never reads while frames keep coming is closed once past its queue's limits,
// and its queue then takes nothing more: past the hard limit at once, past the soft one when
// no write has completed for the (shortened) hold, with the hard limit out of reach. The
// close is a reset, so nothing of what the kernel held for the client is sent after it.
TEST(SocketWriter, AClientThatNeverReadsIsClosedPastTheSocketLimits) {
  struct Case {
    const char* name;
    kelmo::SocketLimits limits;
  };
  for (const Case& c : {Case{"hard", {.hard_bytes = 4 << 20, .soft_bytes = SIZE_MAX}},
                        Case{"soft", {.soft_bytes = 1 << 20, .hold = 100ms}}}) {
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
    server.on_strand(parts, [&] { open = beast::get_lowest_layer(*parts.incoming).socket().is_open(); });
    EXPECT_FALSE(open);
    EXPECT_TRUE(client.wait_closed());
    EXPECT_EQ(client.end_reason(), asio::error::connection_reset);
  }
}

// A socket past its soft limit whose writes stop completing is closed when its hold ends,
// with nothing more pushed: more than the soft limit and what the kernel's buffers take (up to
// 4 MiB here) is queued at once, and then nothing.
TEST(SocketWriter, ASocketPastItsSoftLimitIsClosedWhenItsHoldEndsWithoutAnotherPush) {
  constexpr auto hold = 1s;
  ServerSide server;
  WsClient client;
  ASSERT_TRUE(client.connect(server.port(), "/", "", 4096));
  SplitSocket& parts = server.parts();
  parts.sender.queue()->set_limits({.soft_bytes = 1 << 20, .hold = hold});
  const auto frame = std::make_shared<const std::string>("\"" + std::string(64 << 10, 'x') + "\"");
  for (int i = 0; i < 96; ++i) parts.sender.send_text(frame);  // 6 MiB
  const auto last_push = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return parts.sender.queue()->closed(); }, hold + 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - last_push, hold + 5s);
  EXPECT_TRUE(parts.sender.queue()->over_limit());
  EXPECT_TRUE(client.wait_closed());
}

// The frame on the wire as the relay sends it: unmasked text with a 64-bit length.
std::string wire_text_frame(const std::string& payload) {
  std::string out = "\x81\x7f";
  for (int shift = 56; shift >= 0; shift -= 8)
    out += static_cast<char>((payload.size() >> shift) & 0xff);
  return out + payload;
}

// A long frame cut off by the connection's end: the writer stopped (its write goes on), the
// socket closed as well, or the client's close, which Beast answers once the frame is out.
// The writer holds the text's only owner, and the text must outlive the write that is still
// sending it; what the client gets is the frame or a prefix of it, and the frame is counted
// off once, so that nothing is left unsent.
TEST(SocketWriter, AWriteCutOffByTheConnectionsEndKeepsItsFrameUntilItsHandler) {
  const std::string payload = "\"" + std::string(1 << 20, 'x') + "\"";
  const std::string wire = wire_text_frame(payload);
  enum class End { stopped, closed_and_stopped, client_closed };
  for (const End end : {End::stopped, End::closed_and_stopped, End::client_closed}) {
    SCOPED_TRACE(end == End::stopped              ? "stopped, closed later"
                 : end == End::closed_and_stopped ? "closed and stopped together"
                                                  : "the client closes");
    ServerSide server;
    WsClient client;
    ASSERT_TRUE(client.connect(server.port(), "/", "", 4096));
    SplitSocket& parts = server.parts();
    // The relay's side reads, as its connection does, to see the client's close.
    auto incoming = std::make_shared<beast::flat_buffer>();
    server.on_strand(parts, [&] {
      beast::get_lowest_layer(*parts.incoming)
          .socket()
          .set_option(asio::socket_base::send_buffer_size(4096));
      parts.incoming->async_read(*incoming, [incoming](boost::system::error_code, std::size_t) {});
    });
    std::weak_ptr<const std::string> text;
    {
      auto owner = std::make_shared<const std::string>(payload);
      text = owner;
      parts.sender.send_text(std::move(owner));
    }
    // The write has begun and, with both buffers this small, most of the frame is unsent.
    tcp::socket& raw = client.stream().next_layer();
    ASSERT_TRUE(wait_until([&] { return raw.available() > 0; }));
    switch (end) {
      case End::stopped:
      case End::closed_and_stopped:
        server.on_strand(parts, [&] {
          if (end == End::closed_and_stopped)
            kelmo::release_socket(parts);
          else
            parts.writer.stop();
          // The write's handler runs on this strand, so it cannot have run yet.
          EXPECT_FALSE(text.expired());
        });
        break;
      case End::client_closed:
        asio::write(raw, asio::buffer(std::string("\x88\x80\0\0\0\0", 6)));
        break;
    }
    const std::string got = read_raw(raw, end == End::stopped ? wire.size() : SIZE_MAX);
    const std::size_t same =
        std::mismatch(got.begin(), got.end(), wire.begin(), wire.end()).first - got.begin();
    if (end == End::closed_and_stopped) {
      EXPECT_EQ(same, got.size()) << "the client's bytes leave the frame at byte " << same;
    } else {
      // A stop alone lets the write finish; Beast's answer to a close waits for it too.
      EXPECT_EQ(same, wire.size()) << "the frame stops at byte " << same;
      if (end == End::client_closed) {
        EXPECT_EQ(got.substr(same, 1), "\x88");
      }
    }
    if (end == End::stopped) server.on_strand(parts, [&] { kelmo::release_socket(parts); });
    // Once the handler has run, nothing holds the text, and nothing is counted as unsent.
    EXPECT_TRUE(wait_until([&] { return text.expired(); }));
    EXPECT_EQ(parts.sender.queue()->unsent_bytes(), 0u);
  }
}

// Many WebSockets on a runtime of `threads` threads, accepted and split as the relay does.
class ManySockets {
 public:
  ManySockets(int sockets, int threads, Strand strand) : server_(threads, strand) {
    for (int i = 0; i < sockets; ++i) {
      clients_.push_back(std::make_unique<WsClient>());
      EXPECT_TRUE(clients_.back()->connect(server_.port(), "/", ""));
    }
    for (int i = 0; i < sockets; ++i) senders_.push_back(server_.parts(i).sender);
  }
  const std::vector<kelmo::SocketSender>& senders() const { return senders_; }
  WsClient& client(std::size_t i) { return *clients_[i]; }
  asio::io_context& io() { return server_.io(); }

 private:
  ServerSide server_;
  std::vector<std::unique_ptr<WsClient>> clients_;
  std::vector<kelmo::SocketSender> senders_;
};

// Queues "a" then "b" on every socket inside one fan-out, as a drop under the hub lock does.
void fan_out_two_frames(const std::vector<kelmo::SocketSender>& senders, bool helped) {
  {
    kelmo::FanOutScope fan_out(senders.size());
    for (const auto& s : senders) s.send_text("{\"f\":\"a\"}");
    for (const auto& s : senders) s.send_text("{\"f\":\"b\"}");
  }
  if (helped) kelmo::help_fan_out();
}

// Wider than the runtime, so that the fan-out's helpers take part; from a runtime thread
// (as the relay's sessions send), from another thread, with and without the sender's help
// after the lock, and on a runtime of one thread, where no helper can run before the
// sender has let go; and on sockets whose strand is of another type than the relay's. Each
// fan-out's 12 writers are started once each, by whom the case says.
TEST(SocketWriter, AFanOutReachesEverySocketInOrderWhoeverStartsTheWriters) {
  enum class Starter { helpers, sender, either };
  struct Case {
    const char* name;
    int threads;
    bool on_runtime;
    bool helped;
    Starter starter;
    Strand strand = Strand::relay;
  };
  constexpr std::uint64_t sockets = 12;
  for (const Case& c :
       {Case{"runtime thread, helped", 4, true, true, Starter::either},
        Case{"runtime thread, helpers only", 4, true, false, Starter::helpers},
        Case{"other thread, helped", 4, false, true, Starter::either},
        Case{"one runtime thread, helped", 1, true, true, Starter::sender},
        Case{"one runtime thread, helpers only", 1, true, false, Starter::helpers},
        Case{"io_context's strand, helpers only", 4, true, false, Starter::helpers,
             Strand::io_context}}) {
    SCOPED_TRACE(c.name);
    // Fresh sockets for each round: a writer still finishing the last round's frames would
    // take the next one itself, and nobody would start it.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ManySockets many(sockets, c.threads, c.strand);
      const auto& senders = many.senders();
      const kelmo::FanOutStarts before = kelmo::fan_out_starts();
      if (c.on_runtime) {
        std::promise<void> done;
        asio::post(many.io(), [&] {
          fan_out_two_frames(senders, c.helped);
          done.set_value();
        });
        done.get_future().get();
      } else {
        fan_out_two_frames(senders, c.helped);
      }
      std::uint64_t by_helpers = 0;
      std::uint64_t by_sender = 0;
      ASSERT_TRUE(wait_until([&] {
        const kelmo::FanOutStarts now = kelmo::fan_out_starts();
        by_helpers = now.by_helpers - before.by_helpers;
        by_sender = now.by_senders - before.by_senders;
        return by_helpers + by_sender >= sockets;
      })) << "started by helpers " << by_helpers << ", by the sender " << by_sender;
      EXPECT_EQ(by_helpers + by_sender, sockets);
      if (c.starter == Starter::helpers) {
        EXPECT_EQ(by_helpers, sockets);
      }
      if (c.starter == Starter::sender) {
        EXPECT_EQ(by_sender, sockets);
      }
      for (std::size_t i = 0; i < senders.size(); ++i) {
        EXPECT_EQ(many.client(i).read(), "{\"f\":\"a\"}");
        EXPECT_EQ(many.client(i).read(), "{\"f\":\"b\"}");
      }
    }
  }
}

}  // namespace
