// A client queues only what it reads: a connection reads no further message while its own
// queue is long, a socket that stops making progress (paused, past the soft limit, or with a
// write that does not complete) is closed by time and reset, a client that reads a long frame
// slowly is not, and a client that reads gets every answer in order.
// The relay runs in-process on loopback with shortened limits, so the test can read each
// socket's queue while real clients talk to it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "in_process_relay.h"
#include "raw_websocket.h"
#include "server/ui_protocol.h"

namespace {

using namespace kelmo_test;
using Clock = std::chrono::steady_clock;

// A thread that sends one text over and over until it fails or is stopped.
class Flood {
 public:
  Flood(RawWebSocket& socket, std::string_view text) : socket_(socket) {
    // Many messages per send, so that the client outruns the relay's reads.
    std::string burst;
    for (int i = 0; i < 256; ++i) burst += RawWebSocket::frame(text);
    thread_ = std::thread([this, burst = std::move(burst)] {
      while (!stop_ && socket_.send_all(burst)) {
      }
      failed_ = !stop_;
    });
  }
  ~Flood() {
    stop_ = true;
    socket_.cut();
    thread_.join();
  }
  // True once a send has failed: the relay has closed the connection.
  bool failed() const { return failed_; }

 private:
  RawWebSocket& socket_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

// The largest value `unsent` takes while `until` has not held, read every millisecond.
template <typename Until>
std::size_t most_unsent_until(const std::shared_ptr<kelmo::SocketQueue>& queue, Until until,
                              std::chrono::milliseconds deadline = 20s) {
  std::size_t most = 0;
  const auto end = Clock::now() + deadline;
  while (!until() && Clock::now() < end) {
    most = std::max(most, queue->unsent_bytes());
    std::this_thread::sleep_for(1ms);
  }
  return most;
}

// How long after the last write it saw completing a paused connection left the hub: while its
// reads are paused, only writes change its queue's count, until the queue is given up (its
// close then empties it). None when it stayed past the deadline.
std::optional<Clock::duration> left_after_last_write(const std::shared_ptr<kelmo::SocketQueue>& queue,
                                                     const kelmo::HubHandle& hub,
                                                     std::chrono::milliseconds deadline) {
  std::size_t last = queue->unsent_bytes();
  auto changed = Clock::now();
  bool given_up = false;
  const auto end = changed + deadline;
  while (Clock::now() < end) {
    if (registered(hub) == Registered{}) return Clock::now() - changed;
    // Read the count first: with the queue not yet given up after it, the count was a write's.
    const std::size_t now = queue->unsent_bytes();
    given_up = given_up || queue->over_limit() || queue->closed();
    if (!given_up && now != last) {
      last = now;
      changed = Clock::now();
    }
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

std::shared_ptr<kelmo::SocketQueue> wait_for_queue(
    const std::function<std::shared_ptr<kelmo::SocketQueue>()>& find) {
  std::shared_ptr<kelmo::SocketQueue> queue;
  wait_until([&] { return (queue = find()) != nullptr; });
  return queue;
}

const std::string PING = R"({"type":"ping"})";
const std::size_t PONG_COST = kelmo::frame_cost(
    kelmo::OutgoingFrame{false, std::make_shared<const std::string>(R"({"type":"pong"})")});

std::string window_origin(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// What one snapshot of the relay's current state costs a window's queue.
std::size_t snapshot_cost(const kelmo::HubHandle& hub) {
  kelmo::SocketSender probe;
  {
    auto state = hub->lock();
    const kelmo::ConnectionId id = kelmo::open_ui_client(*state, probe);
    kelmo::handle_ui_action(*state, id, {{"action", "snapshot"}});
    kelmo::close_ui_client(*state, id);
  }
  std::size_t cost = 0;
  for (const kelmo::OutgoingFrame& frame : probe.queue()->drain()) cost += kelmo::frame_cost(frame);
  return cost;
}

constexpr std::size_t PAUSE = 64 << 10;

// Binds the extension before it floods, so that nothing but pongs is queued for it afterwards.
void bind_extension(RawWebSocket& extension, const kelmo::HubHandle& hub) {
  ASSERT_TRUE(extension.send_text(hello("profile-flooding").dump()));
  ASSERT_TRUE(wait_until([&] { return registered(hub).connected_profiles == 1; }));
}

TEST(BackPressure, AClientThatFloodsPingsAndReadsSlowlyQueuesNoMoreThanItReads) {
  InProcessRelay relay({.read_pause_bytes = PAUSE});
  ASSERT_TRUE(relay.ready);
  RawWebSocket client(relay.port, "/", EXTENSION_ORIGIN);
  ASSERT_TRUE(client.upgraded());
  const auto queue = wait_for_queue([&] { return relay.extension_queue(); });
  ASSERT_TRUE(queue);
  bind_extension(client, relay.hub);
  Flood flood(client, PING);
  // The client reads 64 KiB every 50 ms, far slower than it sends.
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading && client.read_some(64 << 10)) std::this_thread::sleep_for(50ms);
  });
  // Once the kernel's buffers are full, the queue reaches the threshold; it stays there for
  // a second of flooding.
  bool reached = false;
  std::size_t most = most_unsent_until(
      queue, [&] { return reached = queue->unsent_bytes() >= PAUSE; }, 60s);
  ASSERT_TRUE(reached) << "the pongs never filled the queue";
  const auto second = Clock::now() + 1s;
  most = std::max(most, most_unsent_until(queue, [&] { return Clock::now() >= second; }));
  reading = false;
  reader.join();
  EXPECT_LE(most, PAUSE + PONG_COST);
  EXPECT_FALSE(flood.failed());
  EXPECT_EQ(registered(relay.hub).extension_connections, 1u);
}

// With the soft limit out of reach, only the pause's hold can close these: a ping flooder
// that never reads, and a window that writes a large message while its reads are paused
// (it waits for the relay to read, the relay waits for it to read).
TEST(BackPressure, AClientThatStopsReadingWhilePausedIsClosedWithinTheHold) {
  constexpr auto hold = 1s;
  struct Case {
    const char* name;
    bool window;
  };
  for (const Case& c : {Case{"ping flooder", false}, Case{"window writing 8 MiB", true}}) {
    SCOPED_TRACE(c.name);
    InProcessRelay relay({.soft_bytes = SIZE_MAX, .hold = hold, .read_pause_bytes = PAUSE});
    ASSERT_TRUE(relay.ready);
    // Small kernel buffers on both ends: the pongs then pile up in the relay's queue after a
    // few kilobytes, not after megabytes written one by one, which a sanitizer build on a
    // busy machine takes most of a minute to get through.
    ASSERT_TRUE(relay.narrow_send_buffers(4096));
    if (c.window) relay.dispatch_drops(40);  // each snapshot is over 2.5 MiB
    RawWebSocket client(relay.port, c.window ? "/ui" : "/",
                        c.window ? window_origin(relay.port) : EXTENSION_ORIGIN);
    ASSERT_TRUE(client.upgraded());
    const auto queue = wait_for_queue(
        [&] { return c.window ? relay.window_queue() : relay.extension_queue(); });
    ASSERT_TRUE(queue);
    std::unique_ptr<Flood> flood;
    std::thread big_write;
    if (c.window) {
      // More snapshots than the kernel's buffers take, then one large message.
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(client.send_text(R"({"action":"snapshot"})"));
      ASSERT_TRUE(wait_until([&] { return queue->unsent_bytes() > PAUSE; }));
      big_write = std::thread([&] {
        client.send_text(R"({"action":"snapshot","pad":")" + std::string(8 << 20, 'p') + "\"}");
      });
    } else {
      bind_extension(client, relay.hub);
      flood = std::make_unique<Flood>(client, PING);
      ASSERT_TRUE(wait_until([&] { return queue->unsent_bytes() > PAUSE; }, 60s));
    }
    const std::optional<Clock::duration> closed = left_after_last_write(queue, relay.hub, 60s);
    EXPECT_TRUE(closed) << "still open";
    if (closed) {
      EXPECT_GE(*closed, hold / 2);
      EXPECT_LT(*closed, hold + 5s);
    }
    client.cut();
    if (big_write.joinable()) big_write.join();
  }
}

// What a client reading steadily got of the next message.
struct SteadyRead {
  std::string text;
  bool whole = false;
  int pings = 0;  // sent meanwhile
  // The longest time between two of its reads: a busy machine may hold the client back
  // longer than its pace says, and a pause as long as the hold makes a close no fault.
  Clock::duration longest_gap{};
  Clock::time_point last_read;
};

// Reads the next message at about `bytes_per_second`, a quarter of a second's worth at a
// time, until it is whole or `stop_after` bytes of it have come. With `ping_every`, it sends a
// ping that often meanwhile, as an extension does, so that the relay's reads of it pause while
// the long frame is on its way.
SteadyRead read_steadily(JsonClient& client, std::size_t bytes_per_second,
                         std::optional<std::chrono::milliseconds> ping_every,
                         std::size_t stop_after = SIZE_MAX) {
  SteadyRead read;
  const auto start = Clock::now();
  read.last_read = start;
  auto next_ping = start;
  while (read.text.size() < stop_after) {
    if (ping_every && Clock::now() >= next_ping) {
      if (!client.ws.send(PING)) break;
      ++read.pings;
      next_ping += *ping_every;
    }
    if (!client.ws.read_part(read.text, bytes_per_second / 4)) break;
    const auto now = Clock::now();
    read.longest_gap = std::max(read.longest_gap, now - read.last_read);
    read.last_read = now;
    if ((read.whole = client.ws.message_done())) break;
    const double seconds = static_cast<double>(read.text.size()) / bytes_per_second;
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(seconds)));
  }
  return read;
}

// An extension, bound, with small kernel buffers on both ends, and a drop whose OPEN_URL the
// relay sends it: several times what the buffers hold and what the client reads in a hold,
// so that the one frame is on its way for several holds.
struct LongFrame {
  explicit LongFrame(kelmo::SocketLimits limits) : relay(limits) {
    if (!relay.ready || !relay.narrow_send_buffers(4096)) return;
    extension = connect_small(relay.port, "/", EXTENSION_ORIGIN);
    extension->send(hello("profile-steady"));
    bound = extension->next()["action"] == "NAME" && extension->next()["action"] == "PEERS";
    auto state = relay.hub->lock();
    kelmo::dispatch_drop(*state, kelmo::DropKind::monitor, link, std::nullopt);
  }

  // Far slower than the kernel wakes a writer: a 64 KiB stretch of the frame takes 4 s.
  static constexpr std::size_t RATE = 16 << 10;  // bytes a second
  static constexpr std::chrono::milliseconds HOLD{2000};
  const std::string link = "https://kelmo.test/" + std::string(160 << 10, 'l');
  InProcessRelay relay;
  std::unique_ptr<JsonClient> extension;
  bool bound = false;  // the relay is ready and the extension bound
};

// How a long frame's progress is watched: a client that pings while it reads has its reads
// paused (the soft limit is out of reach); one that only reads has a frame past the soft
// limit, or, under the relay's own limits, far below it, with only its write still going on.
struct Watch {
  const char* name;
  kelmo::SocketLimits limits;
  std::optional<std::chrono::milliseconds> ping_every;
};
const Watch WATCHES[] = {
    {"reads paused",
     {.soft_bytes = SIZE_MAX, .hold = LongFrame::HOLD, .read_pause_bytes = 64 << 10},
     500ms},
    {"past the soft limit",
     {.soft_bytes = 64 << 10, .hold = LongFrame::HOLD, .read_pause_bytes = SIZE_MAX},
     std::nullopt},
    {"a write in flight", {.hold = LongFrame::HOLD}, std::nullopt},
};

// Progress is what the client has read of the frame, not only its end: a client that reads
// the whole time, however slowly, gets the whole frame, then the pongs to its pings in order,
// and stays open. A run in which the machine held the client back for half the hold proves
// nothing and is tried again.
TEST(BackPressure, AClientThatReadsALongFrameSlowlyGetsItWholeAndStaysOpen) {
  for (const Watch& w : WATCHES) {
    SCOPED_TRACE(w.name);
    for (int attempt = 1;; ++attempt) {
      LongFrame frame(w.limits);
      ASSERT_TRUE(frame.bound);
      const SteadyRead read = read_steadily(*frame.extension, LongFrame::RATE, w.ping_every);
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(read.longest_gap);
      if (!read.whole && gap >= LongFrame::HOLD / 2 && attempt < 3) continue;
      ASSERT_TRUE(read.whole) << "closed after " << read.text.size() << " bytes, the longest "
                              << "gap between reads " << gap.count() << " ms";
      const json open_url = json::parse(read.text, nullptr, false);
      EXPECT_EQ(open_url.value("action", ""), "OPEN_URL");
      EXPECT_TRUE(open_url.value("url", "") == frame.link);
      if (w.ping_every) {
        EXPECT_GT(read.pings, 5);
      }
      for (int i = 0; i < read.pings; ++i)
        ASSERT_EQ(frame.extension->next(), json({{"type", "pong"}})) << i;
      EXPECT_EQ(registered(frame.relay.hub), (Registered{1, 1, 0}));
      break;
    }
  }
}

// A client that stops reading in the middle of a long frame makes no more progress once the
// kernel's buffers are full, and is closed a hold after its last read, plus up to the quarter
// of a hold between two looks and a margin for a busy machine. The close is a reset: the
// relay's end of the connection leaves the kernel at once, with nothing left to send.
TEST(BackPressure, AClientThatStopsReadingInTheMiddleOfALongFrameIsClosedAHoldLater) {
  for (const Watch& w : WATCHES) {
    SCOPED_TRACE(w.name);
    LongFrame frame(w.limits);
    ASSERT_TRUE(frame.bound);
    constexpr std::size_t stop_after = 48 << 10;
    const SteadyRead read =
        read_steadily(*frame.extension, LongFrame::RATE, w.ping_every, stop_after);
    ASSERT_GE(read.text.size(), stop_after) << "closed while it read";
    ASSERT_FALSE(read.whole);
    ASSERT_TRUE(wait_until([&] { return registered(frame.relay.hub) == Registered{}; }, 30s))
        << "still open";
    const auto closed = Clock::now() - read.last_read;
    EXPECT_GE(closed, LongFrame::HOLD * 9 / 10);
    EXPECT_LT(closed, LongFrame::HOLD * 5 / 4 + 2s);
    tcp::socket& client = frame.extension->ws.stream().next_layer();
    EXPECT_EQ(tcp_states(frame.relay.port, client.local_endpoint().port()), std::vector<int>{})
        << "the relay's end lingers";
    EXPECT_EQ(end_of_stream(client.native_handle()), ECONNRESET);
  }
}

// A window that asks for many snapshots and does not read has at most one snapshot queued
// beyond the threshold; pushed past the hard limit while paused, it leaves the hub (its hold
// is out of reach, so only the close past the limit can wake its reader).
TEST(BackPressure, AWindowThatDoesNotReadHasOneSnapshotQueuedAndLeavesPastTheHardLimit) {
  InProcessRelay relay({.hard_bytes = 8 << 20,
                        .soft_bytes = SIZE_MAX,
                        .hold = std::chrono::hours(1),
                        .read_pause_bytes = PAUSE});
  ASSERT_TRUE(relay.ready);
  relay.dispatch_drops(40);
  const std::size_t snapshot = snapshot_cost(relay.hub);
  RawWebSocket window(relay.port, "/ui", window_origin(relay.port));
  ASSERT_TRUE(window.upgraded());
  const auto queue = wait_for_queue([&] { return relay.window_queue(); });
  ASSERT_TRUE(queue);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(window.send_text(R"({"action":"snapshot"})"));
  // Its queue fills and then holds still: the relay has stopped reading its requests.
  ASSERT_TRUE(wait_until([&] { return queue->unsent_bytes() > PAUSE; }));
  std::size_t last = 0;
  auto changed = Clock::now();
  const std::size_t most = most_unsent_until(queue, [&] {
    if (const std::size_t now = queue->unsent_bytes(); now != last) {
      last = now;
      changed = Clock::now();
    }
    return Clock::now() - changed > 1s;
  });
  EXPECT_LE(most, PAUSE + snapshot);
  EXPECT_EQ(registered(relay.hub).window_clients, 1u);

  EXPECT_TRUE(wait_until([&] {
    relay.dispatch_drops(4);
    return registered(relay.hub).window_clients == 0;
  }));
}

// With a threshold smaller than one snapshot, the relay pauses after nearly every request; a
// client that reads wakes it each time and gets every answer, in order.
TEST(BackPressure, AReadingClientGetsEveryPongAndSnapshotInOrder) {
  InProcessRelay relay({.read_pause_bytes = 1024});
  ASSERT_TRUE(relay.ready);
  {
    auto state = relay.hub->lock();
    for (int i = 0; i < 5; ++i)
      kelmo::dispatch_drop(*state, kelmo::DropKind::monitor,
                           "https://kelmo.test/" + std::to_string(i) + std::string(4096, 'x'),
                           std::nullopt);
  }
  auto extension = connect_extension(relay.port);
  extension->send(hello("profile-reading"));
  ASSERT_EQ(extension->next()["action"], "NAME");
  ASSERT_EQ(extension->next()["action"], "PEERS");
  auto window = std::make_unique<JsonClient>();
  ASSERT_TRUE(window->ws.connect(relay.port, "/ui", window_origin(relay.port)));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < 500; ++i) extension->send({{"type", "ping"}});
    for (int i = 0; i < 10; ++i) window->send({{"action", "snapshot"}});
    for (int i = 0; i < 500; ++i) ASSERT_EQ(extension->next(), json({{"type", "pong"}})) << i;
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(window->next()["type"], "server") << i;
      EXPECT_EQ(window->next()["type"], "larkbell") << i;
      EXPECT_EQ(window->next()["profile"]["id"], "profile-reading") << i;
      for (int d = 0; d < 5; ++d) {
        const json replay = window->next();
        ASSERT_EQ(replay["type"], "drop") << i;
        EXPECT_EQ(replay["drop"]["id"], "1-" + std::to_string(d + 1));
      }
    }
  }
  EXPECT_EQ(registered(relay.hub), (Registered{1, 1, 1}));
}

}  // namespace
