// Every way a WebSocket connection ends is bounded: a connection that stops making progress at
// any stage (a close with no answer, a message stopped midway, a half-close while the relay
// still has bytes on their way) leaves the hub about a hold after its last progress, and its
// socket is reset when the client has not acknowledged everything, so that nothing lingers in
// the kernel. Ordinary ends stay orderly (the close code back, then FIN), an idle connection
// stays, and a client that sends slowly but steadily is served. After a long message the
// connection's read buffer gives its memory back.
// The relay runs in-process on loopback with a shortened hold.
#include <gtest/gtest.h>

#include <boost/beast/websocket/error.hpp>

#include <chrono>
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

namespace {

using namespace kelmo_test;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds HOLD{2000};
// A close comes at most a quarter of a hold after its deadline; the rest is for a busy machine.
constexpr auto LATEST = HOLD * 5 / 4 + 2s;

constexpr std::size_t FRAME_LIMIT = 16u << 20;

// The header of a masked frame of `length` bytes of a text message, with a key of zeros: its
// first frame, or a continuation; the last one with FIN.
std::string text_header(std::uint64_t length, bool fin = true, bool first = true) {
  std::string out(1, static_cast<char>((fin ? 0x80 : 0x00) | (first ? 0x01 : 0x00)));
  out += static_cast<char>(0x80 | 127);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
  out.append(4, '\0');
  return out;
}

// Binds a raw client to `profile_id` and waits until the relay counts it; what the relay
// answers stays unread.
void bind_raw(RawWebSocket& client, const std::string& profile_id, const kelmo::HubHandle& hub,
              std::size_t connected) {
  ASSERT_TRUE(client.upgraded());
  ASSERT_TRUE(client.send_text(hello(profile_id).dump()));
  ASSERT_TRUE(wait_until([&] { return registered(hub).connected_profiles == connected; }));
}

std::unique_ptr<JsonClient> bound_client(std::uint16_t port, const std::string& profile_id) {
  auto client = connect_extension(port);
  client->send(hello(profile_id));
  EXPECT_EQ(client->next()["action"], "NAME");
  EXPECT_EQ(client->next()["action"], "PEERS");
  return client;
}

// How long after `since` the hub came to `left`; none when it did not within the deadline.
std::optional<Clock::duration> time_to(const kelmo::HubHandle& hub, const Registered& left,
                                       Clock::time_point since,
                                       std::chrono::milliseconds deadline = 30s) {
  if (!wait_until([&] { return registered(hub) == left; }, deadline)) return std::nullopt;
  return Clock::now() - since;
}

// The relay's end of a connection leaves the kernel soon after the connection leaves the hub
// (which it does just before its socket's close), instead of lingering for minutes.
bool gone_from_kernel(std::uint16_t relay_port, std::uint16_t client_port) {
  return wait_until([&] { return tcp_states(relay_port, client_port).empty(); }, 5s);
}

// A connection that stops making progress, and how it must end: a hold after `since` (its
// last progress), and, when `reset`, with a reset that leaves nothing of the relay's end in
// the kernel; else orderly, after the close frame the relay sent (`close_sent`).
struct Stopped {
  Clock::time_point since;
  Registered left;  // the hub once this connection has left it
  RawWebSocket* client = nullptr;
  bool reset = false;
  std::string close_sent;
};

struct StoppedCase {
  const char* name;
  bool narrow_buffers;  // the relay's send buffers small, so that what it sends waits
  std::function<Stopped(InProcessRelay&, std::vector<std::unique_ptr<RawWebSocket>>&,
                        std::vector<std::unique_ptr<JsonClient>>&)>
      run;
};

const StoppedCase STOPPED[] = {
    {"refused with 1009 and never answers", false,
     [](InProcessRelay& relay, auto& raws, auto&) {
       RawWebSocket& client = *raws.emplace_back(
           std::make_unique<RawWebSocket>(relay.port, "/", EXTENSION_ORIGIN));
       bind_raw(client, "profile-refused", relay.hub, 1);
       EXPECT_TRUE(client.send_all(text_header(FRAME_LIMIT + 1)));
       return Stopped{Clock::now(), Registered{}, &client, false, "\x88\x02\x03\xf1"};
     }},
    {"replaced and never answers", false,
     [](InProcessRelay& relay, auto& raws, auto& clients) {
       RawWebSocket& old = *raws.emplace_back(
           std::make_unique<RawWebSocket>(relay.port, "/", EXTENSION_ORIGIN));
       bind_raw(old, "profile-moved", relay.hub, 1);
       clients.push_back(bound_client(relay.port, "profile-moved"));
       return Stopped{Clock::now(), Registered{1, 1, 0}, &old, false, std::string("\x88\x00", 2)};
     }},
    {"replaced with 3 MiB queued and never answers", true,
     [](InProcessRelay& relay, auto& raws, auto& clients) {
       RawWebSocket& old = *raws.emplace_back(
           std::make_unique<RawWebSocket>(relay.port, "/", EXTENSION_ORIGIN));
       bind_raw(old, "profile-behind", relay.hub, 1);
       const auto since = Clock::now();
       relay.dispatch_drops(3, 1 << 20);
       clients.push_back(bound_client(relay.port, "profile-behind"));
       return Stopped{since, Registered{1, 1, 0}, &old, true, ""};
     }},
    {"a message stopped midway", false,
     [](InProcessRelay& relay, auto& raws, auto&) {
       RawWebSocket& client = *raws.emplace_back(
           std::make_unique<RawWebSocket>(relay.port, "/", EXTENSION_ORIGIN));
       bind_raw(client, "profile-midway", relay.hub, 1);
       EXPECT_TRUE(client.send_all(text_header(FRAME_LIMIT) + std::string(1 << 20, ' ')));
       return Stopped{Clock::now(), Registered{}, &client, false, ""};
     }},
};

TEST(ConnectionEndings, AConnectionThatStopsMakingProgressLeavesAHoldLater) {
  for (const StoppedCase& c : STOPPED) {
    SCOPED_TRACE(c.name);
    InProcessRelay relay({.hold = HOLD});
    ASSERT_TRUE(relay.ready);
    if (c.narrow_buffers) {
      ASSERT_TRUE(relay.narrow_send_buffers(4096));
    }
    std::vector<std::unique_ptr<RawWebSocket>> raws;
    std::vector<std::unique_ptr<JsonClient>> clients;
    const Stopped stopped = c.run(relay, raws, clients);
    const std::optional<Clock::duration> left = time_to(relay.hub, stopped.left, stopped.since);
    ASSERT_TRUE(left) << "still there: " << ::testing::PrintToString(registered(relay.hub));
    EXPECT_GE(*left, HOLD * 9 / 10);
    EXPECT_LT(*left, LATEST);
    std::string received;
    const std::optional<int> end = end_of_stream(stopped.client->fd(), 10s, &received);
    if (stopped.reset) {
      EXPECT_EQ(end, ECONNRESET);
      EXPECT_TRUE(gone_from_kernel(relay.port, stopped.client->local_port()))
          << "the relay's end lingers";
    } else if (!stopped.close_sent.empty()) {
      EXPECT_EQ(end, 0);
      EXPECT_TRUE(received.ends_with(stopped.close_sent));
    } else {
      EXPECT_TRUE(end.has_value());
    }
  }
}

// A client that stops reading in the middle of a long link and then ends its sending side
// leaves at once, and is reset: the relay's end does not stay in the kernel with the rest of
// the link.
TEST(ConnectionEndings, AHalfCloseWhileNotReadingLeavesNoSocketHoldingBytes) {
  InProcessRelay relay({.hold = std::chrono::hours(1)});
  ASSERT_TRUE(relay.ready);
  RawWebSocket client(relay.port, "/", EXTENSION_ORIGIN);
  bind_raw(client, "profile-half", relay.hub, 1);
  relay.dispatch_drops(1, 8 << 20);
  // Some of the link has come, so the rest is on its way when the client stops.
  std::size_t read = 0;
  ASSERT_TRUE(wait_until([&] {
    char chunk[4096];
    const ssize_t n = ::recv(client.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) read += static_cast<std::size_t>(n);
    return read >= (64u << 10);
  }));
  client.half_close();
  ASSERT_TRUE(time_to(relay.hub, Registered{}, Clock::now(), 10s)) << "still there";
  EXPECT_TRUE(gone_from_kernel(relay.port, client.local_port())) << "the relay's end lingers";
  EXPECT_EQ(end_of_stream(client.fd()), ECONNRESET);
}

// Ends that the client asks for, or answers, stay orderly: its close code comes back and then
// the relay's FIN, whether the connection was idle or had just sent a long link; a replaced
// client that answers the relay's close gets FIN too.
TEST(ConnectionEndings, OrdinaryEndsAreOrderly) {
  namespace websocket = boost::beast::websocket;
  InProcessRelay relay({.hold = HOLD});
  ASSERT_TRUE(relay.ready);
  for (const std::size_t link : {std::size_t{0}, std::size_t{2} << 20}) {
    SCOPED_TRACE(link ? "after a 2 MiB link" : "idle");
    auto client = bound_client(relay.port, "profile-closing");
    if (link) {
      relay.dispatch_drops(1, link);
      EXPECT_EQ(client->next()["action"], "OPEN_URL");
    }
    boost::system::error_code ec;
    client->ws.stream().close(websocket::close_code::normal, ec);
    EXPECT_FALSE(ec) << ec.message();  // a reset fails the client's end of the close
    EXPECT_EQ(client->ws.stream().reason().code, websocket::close_code::normal);
    ASSERT_TRUE(wait_until([&] { return registered(relay.hub) == Registered{}; }));
  }

  auto old = bound_client(relay.port, "profile-moving");
  auto replacement = bound_client(relay.port, "profile-moving");
  ASSERT_TRUE(old->ws.wait_closed());
  EXPECT_EQ(old->ws.end_reason(), websocket::error::closed) << old->ws.end_reason().message();
  EXPECT_EQ(old->ws.stream().reason().code, websocket::close_code::none);
  EXPECT_TRUE(wait_until([&] { return registered(relay.hub) == Registered{1, 1, 0}; }));
}

// Between messages, with nothing on its way, a connection stays however long it is idle, also
// after a long link it has read whole.
TEST(ConnectionEndings, AnIdleConnectionStaysPastSeveralHolds) {
  constexpr std::chrono::milliseconds hold{200};
  InProcessRelay relay({.hold = hold});
  ASSERT_TRUE(relay.ready);
  auto client = bound_client(relay.port, "profile-idle");
  relay.dispatch_drops(1, 2 << 20);
  EXPECT_EQ(client->next()["action"], "OPEN_URL");
  EXPECT_FALSE(wait_until([&] { return registered(relay.hub) != Registered{1, 1, 0}; }, hold * 10));
  client->send({{"type", "ping"}});
  EXPECT_EQ(client->next(), json({{"type", "pong"}}));
}

// A client that sends a long message slowly, a piece every little while, is served: its ping
// is answered and it stays. A run in which the machine held the sender back for half the hold
// proves nothing and is tried again.
TEST(ConnectionEndings, ASlowSteadySenderIsServed) {
  const std::string ping = R"({"type":"ping","pad":")" + std::string(96 << 10, 'p') + "\"}";
  constexpr std::size_t piece = 4 << 10;
  constexpr auto pace = HOLD / 10;  // the message takes about two and a half holds
  for (int attempt = 1;; ++attempt) {
    InProcessRelay relay({.hold = HOLD});
    ASSERT_TRUE(relay.ready);
    RawWebSocket client(relay.port, "/", EXTENSION_ORIGIN);
    bind_raw(client, "profile-slow", relay.hub, 1);
    const std::string frame = RawWebSocket::frame(ping);
    auto last = Clock::now();
    Clock::duration longest_gap{};
    bool sent = true;
    for (std::size_t at = 0; at < frame.size() && sent; at += piece) {
      sent = client.send_all(std::string_view(frame).substr(at, piece));
      std::this_thread::sleep_for(pace);
      longest_gap = std::max(longest_gap, Clock::now() - last);
      last = Clock::now();
    }
    const bool pong = client.read_until(R"({"type":"pong"})").has_value();
    if (!pong && longest_gap >= HOLD / 2 && attempt < 3) continue;
    ASSERT_TRUE(sent && pong) << "ended while it sent";
    EXPECT_EQ(registered(relay.hub), (Registered{1, 1, 0}));
    break;
  }
}

// The resident memory of this process, in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Idle connections that each sent a 64 MiB message (in four frames of 16 MiB) hold what idle
// connections need: the relay gives the read buffer's room back after the message.
TEST(ConnectionEndings, IdleConnectionsKeepNoReadBufferOfAPastLongMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory";
#endif
#endif
  InProcessRelay relay({.hold = std::chrono::hours(1)});
  ASSERT_TRUE(relay.ready);
  constexpr std::size_t clients = 4;
  std::vector<std::unique_ptr<RawWebSocket>> sockets;
  for (std::size_t i = 0; i < clients; ++i) {
    sockets.push_back(std::make_unique<RawWebSocket>(relay.port, "/", EXTENSION_ORIGIN));
    bind_raw(*sockets.back(), "profile-big-" + std::to_string(i), relay.hub, i + 1);
  }
  const std::size_t before = resident_bytes();
  for (auto& socket : sockets) {
    {
      // {"type":"ping","pad":"…"}, 64 MiB in all, in four frames.
      std::string message = R"({"type":"ping","pad":")";
      message += std::string((64u << 20) - message.size() - 2, 'p');
      message += "\"}";
      for (std::size_t f = 0; f < 4; ++f) {
        ASSERT_TRUE(socket->send_all(text_header(FRAME_LIMIT, f == 3, f == 0)));
        ASSERT_TRUE(socket->send_all(std::string_view(message).substr(f * FRAME_LIMIT, FRAME_LIMIT)));
      }
    }
    ASSERT_TRUE(socket->read_until(R"({"type":"pong"})", 30s));
  }
  const double grown_mib = (static_cast<double>(resident_bytes()) - before) / (1 << 20);
  EXPECT_LT(grown_mib, 16.0) << "the idle connections hold " << grown_mib << " MiB more";
  EXPECT_EQ(registered(relay.hub), (Registered{clients, clients, 0}));
}

}  // namespace
