// kelmo-relay's start-up: serving on the configured port, the busy-port probe and its two
// texts, other bind failures, and a restart on its own port at once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "relay_harness.h"

namespace {

using namespace kelmo_test;

std::string other_kelmo_text(std::uint16_t port) {
  return "Ya hay otro Kelmo abierto en el puerto " + std::to_string(port) +
         " (seguramente el de consola, tandemrun.bat). Ciérralo y vuelve a abrir esta app.\n";
}

std::string other_program_text(std::uint16_t port) {
  return "El puerto " + std::to_string(port) +
         " lo está usando otro programa. Ciérralo y vuelve a abrir Kelmo.\n";
}

// Another program on the port: a listener on its own thread that treats each connection as
// `behaviour` says.
class PortHolder {
 public:
  using Behaviour = std::function<void(tcp::socket&)>;
  PortHolder(std::uint16_t port, Behaviour behaviour)
      : acceptor_(io_, loopback(port)), behaviour_(std::move(behaviour)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        set_socket_timeout(socket.native_handle(), 10s);
        behaviour_(socket);
        held_.push_back(std::move(socket));  // kept open until the holder ends
      }
    });
  }
  ~PortHolder() {
    stopping_ = true;
    boost::system::error_code ec;
    // Wake the blocking accept with a connection of our own.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  Behaviour behaviour_;
  std::vector<tcp::socket> held_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Reads the probe's request (up to its blank line) so that the reply follows it.
void read_request(tcp::socket& socket) {
  std::string seen;
  char c;
  boost::system::error_code ec;
  while (seen.find("\r\n\r\n") == std::string::npos && socket.read_some(asio::buffer(&c, 1), ec) == 1)
    seen.push_back(c);
}

void write_text(tcp::socket& socket, const std::string& text) {
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(text), ec);
}

// Starts a relay on a port that `holder` keeps busy; its exit code and stderr.
std::pair<std::optional<int>, std::string> start_on_busy_port(std::uint16_t port) {
  TempDir data;
  RelayProcess relay;
  relay.start(port, data.path);
  std::optional<int> code = relay.wait_exit(10s);
  return {code, relay.stderr_text()};
}

TEST(RelayStartup, ServesStatusOnTheConfiguredPortAndStopsOnSignals) {
  for (int signal : {SIGTERM, SIGINT}) {
    RunningRelay relay;
    ASSERT_TRUE(relay.ready) << relay.process.stderr_text();
    HttpResult res = http_get(relay.port, "/status");
    EXPECT_NE(res.body.find("\"port\":" + std::to_string(relay.port)), std::string::npos);
    EXPECT_EQ(relay.process.stop(signal), 0);
    EXPECT_EQ(relay.process.stderr_text(), "");
  }
}

// The port a process listens on, as ss reports it; none until it listens.
std::optional<std::uint16_t> listening_port_of(pid_t pid) {
  FILE* out = ::popen("ss -ltnpH 2>/dev/null", "r");
  if (!out) return std::nullopt;
  std::optional<std::uint16_t> port;
  const std::string owner = "pid=" + std::to_string(pid) + ",";
  char line[1024];
  while (std::fgets(line, sizeof line, out)) {
    const std::string text(line);
    const std::size_t local = text.find("127.0.0.1:");
    if (local == std::string::npos || text.find(owner) == std::string::npos) continue;
    port = static_cast<std::uint16_t>(std::stoi(text.substr(local + 10)));
  }
  ::pclose(out);
  return port;
}

TEST(RelayStartup, OnPortZeroTheHostCheckUsesTheBoundPort) {
  TempDir data;
  RelayProcess relay;
  relay.start(0, data.path);
  std::optional<std::uint16_t> bound;
  ASSERT_TRUE(wait_until([&] { return (bound = listening_port_of(relay.pid())).has_value(); }))
      << relay.stderr_text();
  HttpResult res = http_get(*bound, "/status");
  EXPECT_EQ(res.status, 200) << res.body;
  // The reply names the configured port, as the window's snapshot does.
  EXPECT_NE(res.body.find("\"port\":0,"), std::string::npos) << res.body;
  EXPECT_EQ(http_get(*bound, "/status", {{"Host", "localhost:" + std::to_string(*bound)}}).status, 200);
  EXPECT_EQ(http_get(*bound, "/status", {{"Host", "127.0.0.1:0"}}).status, 403);
  EXPECT_EQ(relay.stop(), 0);
}

TEST(RelayStartup, AnotherKelmoOnThePortIsRecognised) {
  RunningRelay first;
  ASSERT_TRUE(first.ready);
  auto [code, text] = start_on_busy_port(first.port);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(text, other_kelmo_text(first.port));
  // The first relay goes on serving.
  EXPECT_EQ(http_get(first.port, "/status").status, 200);
}

TEST(RelayStartup, AnyOtherHolderOfThePortIsAnotherProgram) {
  const std::string marker_reply = "HTTP/1.0 200 OK\r\n\r\n{\"status\":\"online\"}";
  struct Case {
    const char* name;
    PortHolder::Behaviour behaviour;
  } cases[] = {
      {"accepts and stays silent", [](tcp::socket&) {}},
      {"answers the marker but keeps the connection open",
       [&](tcp::socket& s) {
         read_request(s);
         write_text(s, marker_reply);
       }},
      {"answers online without the quotes",
       [](tcp::socket& s) {
         read_request(s);
         write_text(s, "HTTP/1.0 200 OK\r\n\r\n{status: online}");
         s.close();
       }},
      {"resets the connection",
       [](tcp::socket& s) {
         s.set_option(asio::socket_base::linger(true, 0));
         s.close();
       }},
      {"answers a plain web page",
       [](tcp::socket& s) {
         read_request(s);
         write_text(s, "HTTP/1.0 404 Not Found\r\n\r\nnothing here");
         s.close();
       }},
  };
  for (Case& c : cases) {
    const std::uint16_t port = pick_free_port();
    PortHolder holder(port, c.behaviour);
    auto [code, text] = start_on_busy_port(port);
    EXPECT_EQ(code, 1) << c.name;
    EXPECT_EQ(text, other_program_text(port)) << c.name;
  }
}

TEST(RelayStartup, AHolderThatStreamsWithoutEndCannotExhaustMemory) {
  const std::uint16_t port = pick_free_port();
  std::atomic<bool> stop{false};
  // A reply that holds the marker early, then never ends.
  PortHolder holder(port, [&](tcp::socket& s) {
    read_request(s);
    write_text(s, "HTTP/1.0 200 OK\r\n\r\n{\"status\":\"online\"}");
    const std::string chunk(1 << 16, 'x');
    boost::system::error_code ec;
    while (!ec && !stop) asio::write(s, asio::buffer(chunk), ec);
  });
  TempDir data;
  RelayProcess relay;
  relay.start(port, data.path);
  EXPECT_EQ(relay.wait_exit(10s), 1);
  stop = true;
  EXPECT_EQ(relay.stderr_text(), other_program_text(port));
  EXPECT_LT(relay.max_rss_kb(), 64 * 1024);
}

TEST(RelayStartup, OtherBindFailuresNameTheSystemError) {
  // A non-root user may not bind a port below 1024; without setpriv (or as non-root) the
  // relay itself would run unprivileged anyway.
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv missing";
  TempDir data;
  ::chmod(data.path.c_str(), 0777);
  std::string err = (data.path / "stderr.txt").string();
  std::string command = "KELMO_PORT=1 KELMO_DATA_DIR=" + data.path.string() +
                        " /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " +
                        relay_binary() + " 2>" + err;
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream in(err);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "Kelmo no pudo arrancar: Permission denied (os error 13)\n");
}

TEST(RelayStartup, RestartsOnItsOwnPortAtOnce) {
  TempDir data;
  const std::uint16_t port = pick_free_port();
  {
    RelayProcess relay;
    relay.start(port, data.path);
    ASSERT_TRUE(relay.wait_ready());
    // HTTP/1.0 requests that the relay closes itself leave TIME_WAIT entries on its port.
    for (int i = 0; i < 3; ++i)
      EXPECT_NE(raw_exchange(port, "GET /status HTTP/1.0\r\n\r\n").find("\"online\""), std::string::npos);
    WsClient window;
    ASSERT_TRUE(window.connect(port, "/ui", "http://127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(relay.stop(SIGTERM), 0);
  }
  RelayProcess again;
  again.start(port, data.path);
  EXPECT_TRUE(again.wait_ready()) << again.stderr_text();
  EXPECT_EQ(http_get(port, "/status").status, 200);
}

// A desktop session's usual soft limit is 1 024 descriptors, and a WebSocket has no time limit:
// without raising its own limit, a relay holding about a thousand of them cannot accept another
// client until some close.
TEST(RelayStartup, ServesStatusWhileMoreWebSocketsAreHeldThanTheUsualDescriptorLimit) {
  constexpr rlim_t usual_soft_limit = 1024;
  constexpr int held_count = 1100;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 1200) GTEST_SKIP() << "hard descriptor limit " << own.rlim_max;
  // This process holds the client ends.
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  TempDir data;
  const std::uint16_t port = pick_free_port();
  RelayProcess relay;
  relay.limit_descriptors(usual_soft_limit);
  relay.start(port, data.path);
  ASSERT_TRUE(relay.wait_ready()) << relay.stderr_text();

  const std::string upgrade =
      websocket_upgrade(port, "/ui", "http://127.0.0.1:" + std::to_string(port));
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < held_count; ++i) {
    auto socket = std::make_unique<RawConnection>(port);
    ASSERT_TRUE(socket->connected()) << "socket " << i;
    ASSERT_TRUE(socket->send(upgrade)) << "socket " << i;
    const std::optional<std::string> head = socket->read_until("\r\n\r\n");
    ASSERT_TRUE(head && head->starts_with("HTTP/1.1 101")) << "socket " << i;
    held.push_back(std::move(socket));
  }
  const HttpResult status = http_get(port, "/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(relay.stop(), 0);
}

}  // namespace
