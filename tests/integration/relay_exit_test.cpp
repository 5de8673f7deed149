// The relay's exit on SIGTERM with many connections open: it leaves profiles.json as the
// connections' closes one by one would, written once, and leaves nothing in the kernel for a
// client that was not reading.
#include <sys/inotify.h>

#include <gtest/gtest.h>

#include <cstring>

#include "protocol_clients.h"
#include "raw_websocket.h"

namespace {

using namespace kelmo_test;

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

json read_json_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str(), nullptr, false);
}

// How many times `name` in the watched folder was written and closed, or renamed into place:
// one of the two for every save, however the writer goes about it.
int count_writes(int inotify_fd, const std::string& name) {
  int writes = 0;
  alignas(inotify_event) char events[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(inotify_fd, events, sizeof events);
    if (n <= 0) return writes;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && name == event->name && (event->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)))
        ++writes;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

TEST(RelayExit, ManyConnectionsEndAsTheirClosesWouldWithTheFileWrittenOnce) {
  constexpr int SAVED = 50;
  constexpr int LEGACY = 5;
  TempDir data;
  {
    std::ofstream file(data.path / "profiles.json");
    file << R"([{"id":"profile-offline","name":"Casa","since":7,"received":3,"avgMs":40}])";
  }
  RelayProcess relay;
  const std::uint16_t port = pick_free_port();
  relay.start(port, data.path);
  ASSERT_TRUE(relay.wait_ready()) << relay.stderr_text();

  std::vector<std::unique_ptr<JsonClient>> clients;
  for (int i = 0; i < SAVED; ++i) {
    clients.push_back(connect_extension(port));
    clients.back()->send(hello("profile-exit-" + std::to_string(i)));
    ASSERT_FALSE(clients.back()->next_where([](const json& m) { return m.value("action", "") == "NAME"; }).is_null());
  }
  for (int i = 0; i < LEGACY; ++i) {
    clients.push_back(connect_extension(port));
    clients.back()->send({{"action", "HELLO"}});
  }
  clients.push_back(connect_extension(port));  // never bound
  auto window = connect_window(port);
  ASSERT_TRUE(wait_until([&] {
    return http_get(port, "/status").body.find("\"connectedClients\":" + std::to_string(SAVED + LEGACY)) !=
           std::string::npos;
  }));
  const json before = read_json_file(data.path / "profiles.json");
  ASSERT_EQ(before.size(), SAVED + 1u);

  const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify_fd, 0) << std::strerror(errno);
  ASSERT_GE(::inotify_add_watch(inotify_fd, data.path.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  const std::uint64_t signalled = wall_ms();
  EXPECT_EQ(relay.stop(SIGTERM), 0);
  const std::uint64_t ended = wall_ms();
  const int writes = count_writes(inotify_fd, "profiles.json");
  ::close(inotify_fd);

  EXPECT_EQ(writes, 1);
  EXPECT_EQ(relay.stderr_text(), "");
  // Every profile as it was, in its place; those that were connected now since the exit.
  const json after = read_json_file(data.path / "profiles.json");
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(before[i].dump());
    json got = after[i];
    json expected = before[i];
    if (got["id"] == "profile-offline") {
      EXPECT_EQ(got["since"], 7);
    } else {
      EXPECT_GE(got["since"].get<std::uint64_t>(), signalled);
      EXPECT_LE(got["since"].get<std::uint64_t>(), ended);
    }
    got.erase("since");
    expected.erase("since");
    EXPECT_EQ(got, expected);
  }
}

// At the exit, a socket whose client had stopped reading a long link is reset, so its bytes
// do not outlive the relay in an orphan; one with nothing left on its way ends with FIN.
TEST(RelayExit, AClientThatStoppedReadingIsResetAndAnIdleOneGetsFin) {
  TempDir data;
  RelayProcess relay;
  const std::uint16_t port = pick_free_port();
  relay.start(port, data.path);
  ASSERT_TRUE(relay.wait_ready()) << relay.stderr_text();
  RawWebSocket stopped(port, "/", EXTENSION_ORIGIN);
  ASSERT_TRUE(stopped.upgraded());
  ASSERT_TRUE(stopped.send_text(hello("profile-stopped").dump()));
  auto idle = connect_extension(port);
  idle->send(hello("profile-idle"));
  ASSERT_FALSE(idle->next_where([](const json& m) { return m.value("action", "") == "NAME"; }).is_null());
  const std::string link = "https://kelmo.test/" + std::string(1 << 20, 'l');
  ASSERT_EQ(http_request(port, http::verb::post, "/drop", {{"Content-Type", "application/json"}},
                         json({{"url", link}}).dump())
                .status,
            200);
  // The idle one reads its link whole; the stopped one leaves most of it with the relay.
  ASSERT_EQ(idle->next_where([](const json& m) { return m.value("action", "") == "OPEN_URL"; })["url"], link);
  EXPECT_EQ(relay.stop(SIGTERM), 0);
  EXPECT_EQ(tcp_states(port, stopped.local_port()), std::vector<int>{}) << "the relay's end lingers";
  EXPECT_EQ(end_of_stream(stopped.fd()), ECONNRESET);
  tcp::socket& idle_socket = idle->ws.stream().next_layer();
  EXPECT_EQ(end_of_stream(idle_socket.native_handle()), 0);
}

}  // namespace
