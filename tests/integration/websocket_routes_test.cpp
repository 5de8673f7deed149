// The WebSocket routes of a real kelmo-relay: the handshake checks and their texts, the Origin
// rules of "/" and "/ui", the message and frame limits, and a client that never reads.
#include <gtest/gtest.h>

#include <array>

#include <nlohmann/json.hpp>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include "protocol_clients.h"

namespace {

using namespace kelmo_test;
using json = nlohmann::json;

const std::string FORBIDDEN = R"({"error":"Origen no permitido"})";
const std::string GREETING = "Kelmo está despierto. Abre la ventana de Kelmo para ver tus perfiles.";
const std::string EXTENSION = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

// Bytes the relay's socket to a client still has to send, from the kernel's table.
std::uint64_t relay_send_queue(std::uint16_t relay_port, std::uint16_t client_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    auto port_of = [](const std::string& address) {
      return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (port_of(local) == relay_port && port_of(remote) == client_port)
      return std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return 0;
}

// The header of a client frame, its length in the fewest bytes, with a zero mask key so that
// its payload goes on the wire as it is.
std::string frame_header(bool fin, int opcode, std::uint64_t length) {
  std::string header = {char((fin ? 0x80 : 0) | opcode)};
  const int length_bytes = length < 126 ? 0 : length < 65536 ? 2 : 8;
  header.push_back(char(0x80 | (length_bytes == 0 ? length : length_bytes == 2 ? 126 : 127)));
  for (int shift = 8 * (length_bytes - 1); shift >= 0; shift -= 8)
    header.push_back(char((length >> shift) & 0xFF));
  return header + std::string(4, '\0');
}

constexpr std::uint64_t MiB = 1024 * 1024;

class WebSocketRoutes : public SharedRelaySuite {
 protected:
  // An upgrade request as a browser sends it, with one part changed as the case says.
  struct Upgrade {
    std::string method = "GET";
    std::string version = "HTTP/1.1";
    std::string connection = "Upgrade";
    std::string upgrade = "websocket";
    std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    std::string ws_version = "13";
    std::string origin;  // none when empty
    std::string extra;
  };
  static std::string request_text(const std::string& path, const Upgrade& u) {
    std::string text = u.method + " " + path + " " + u.version + "\r\nHost: 127.0.0.1:" +
                       std::to_string(port()) + "\r\n";
    if (!u.connection.empty()) text += "Connection: " + u.connection + "\r\n";
    if (!u.upgrade.empty()) text += "Upgrade: " + u.upgrade + "\r\n";
    if (!u.key.empty()) text += "Sec-WebSocket-Key: " + u.key + "\r\n";
    if (!u.ws_version.empty()) text += "Sec-WebSocket-Version: " + u.ws_version + "\r\n";
    if (!u.origin.empty()) text += "Origin: " + u.origin + "\r\n";
    return text + u.extra + "\r\n";
  }
  static HttpResult send_upgrade(const std::string& path, const Upgrade& u) {
    return raw_request(port(), request_text(path, u), u.method == "HEAD");
  }

  // Sends `request` as one text message in frames of the given payload lengths, padded with
  // blanks, with FIN on the last; `answer` is the type of the message that answers it (others
  // are passed over: an extension that has not said who it is gets some after a while). Where
  // a frame is over 16 MiB, or the message over 64 MiB, only that frame's header is sent: the
  // relay must close with 1009 without waiting for the payload, having answered nothing.
  // Meanwhile another client's pings are answered, before the last frame and after the end.
  static void check_frame_limits(const std::string& path, const std::string& origin,
                                 const std::string& request, const std::string& answer) {
    static const std::string blanks(16 * MiB, ' ');
    struct Case {
      std::vector<std::uint64_t> frames;
      bool served;
    } cases[] = {
        {{16 * MiB}, true},
        {{16 * MiB + 1}, false},
        {{16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB}, true},
        {{1 * MiB, 16 * MiB + 1}, false},
        {{16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB, 1}, false},
    };
    JsonClient other;
    ASSERT_TRUE(other.ws.connect(port(), "/", EXTENSION));
    auto other_is_served = [&] {
      other.send({{"type", "ping"}});
      return !other.next_of_type("pong").is_null();
    };
    for (const Case& c : cases) {
      std::string name = path;
      for (std::uint64_t length : c.frames) name += " " + std::to_string(length);
      JsonClient client;
      ASSERT_TRUE(client.ws.connect(port(), path, origin)) << name;
      tcp::socket& socket = beast::get_lowest_layer(client.ws.stream());
      for (std::size_t i = 0; i < c.frames.size(); ++i) {
        const bool last = i + 1 == c.frames.size();
        if (last) {
          EXPECT_TRUE(other_is_served()) << name;
        }
        const std::string header = frame_header(last, i == 0 ? 0x1 : 0x0, c.frames[i]);
        if (last && !c.served) {
          asio::write(socket, asio::buffer(header));
          break;
        }
        const std::string_view head = i == 0 ? std::string_view(request) : std::string_view();
        const std::array<asio::const_buffer, 3> frame = {
            asio::buffer(header), asio::buffer(head),
            asio::buffer(blanks.data(), c.frames[i] - head.size())};
        asio::write(socket, frame);
      }
      // Waits for the answer, or else for the end of the socket.
      const json reply = client.next_where([&](const json& m) { return m.value("type", "") == answer; }, 60s);
      if (c.served) {
        EXPECT_FALSE(reply.is_null()) << name;
      } else {
        EXPECT_TRUE(reply.is_null()) << name;
        EXPECT_EQ(client.ws.end_reason(), websocket::error::closed) << name;
        EXPECT_EQ(client.ws.stream().reason().code, websocket::close_code::too_big) << name;
      }
      EXPECT_TRUE(other_is_served()) << name;
    }
  }
};

TEST_F(WebSocketRoutes, UiHandshakeRefusalsInTheirOrder) {
  struct Case {
    Upgrade request;
    int status;
    std::string body;
  } cases[] = {
      {{.method = "HEAD", .origin = app_origin()}, 405, ""},
      {{.connection = "keep-alive", .origin = app_origin()}, 400, "Connection header did not include 'upgrade'"},
      {{.connection = "", .upgrade = "", .key = "", .ws_version = "", .origin = EXTENSION}, 400,
       "Connection header did not include 'upgrade'"},
      {{.upgrade = "h2c", .origin = app_origin()}, 400, "`Upgrade` header did not include 'websocket'"},
      {{.key = "", .origin = app_origin()}, 400, "`Sec-WebSocket-Key` header missing"},
      {{.ws_version = "8", .origin = app_origin()}, 400, "`Sec-WebSocket-Version` header did not include '13'"},
      // Version before Origin: the handshake checks come first.
      {{.ws_version = "12", .origin = "https://shop.example"}, 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {{.version = "HTTP/1.0", .origin = app_origin()}, 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
      {{.origin = EXTENSION}, 403, FORBIDDEN},
      {{}, 403, FORBIDDEN},
      {{.origin = app_origin() + "\xC3\xA9"}, 403, FORBIDDEN},
      {{.origin = "http://localhost:" + std::to_string(port() + 1)}, 403, FORBIDDEN},
      {{.origin = app_origin() + "/"}, 403, FORBIDDEN},
  };
  for (const Case& c : cases) {
    HttpResult res = send_upgrade("/ui", c.request);
    ASSERT_TRUE(res.ok) << request_text("/ui", c.request);
    EXPECT_EQ(res.status, c.status) << request_text("/ui", c.request);
    EXPECT_EQ(res.body, c.body) << request_text("/ui", c.request);
    EXPECT_EQ(res.header("content-type"), c.status == 403 ? "application/json" : "text/plain; charset=utf-8");
  }
}

TEST_F(WebSocketRoutes, ExtensionRouteGreetsAnythingThatIsNotAnUpgrade) {
  struct Case {
    Upgrade request;
    int status;
    std::string body;
  } cases[] = {
      {{.connection = "keep-alive", .upgrade = "", .key = "", .ws_version = ""}, 200, GREETING},
      {{.ws_version = "8", .origin = EXTENSION}, 200, GREETING},
      {{.key = "", .origin = EXTENSION}, 200, GREETING},
      {{.version = "HTTP/1.0", .origin = EXTENSION}, 200, GREETING},
      {{.method = "HEAD", .origin = EXTENSION}, 200, ""},
      {{}, 403, FORBIDDEN},
      {{.origin = app_origin()}, 403, FORBIDDEN},
      {{.origin = "kelmo://localhost"}, 403, FORBIDDEN},
      {{.origin = EXTENSION + "\xFF"}, 403, FORBIDDEN},
      {{.origin = "chrome-extension:/"}, 403, FORBIDDEN},
  };
  for (const Case& c : cases) {
    HttpResult res = send_upgrade("/", c.request);
    EXPECT_EQ(res.status, c.status) << request_text("/", c.request);
    EXPECT_EQ(res.body, c.body) << request_text("/", c.request);
  }
  // What a browser sees at the relay's address.
  HttpResult page = http_get(port(), "/");
  EXPECT_EQ(page.body, GREETING);
  EXPECT_EQ(page.header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(WebSocketRoutes, AcceptedUpgradesSwitchProtocolsWithoutSubprotocolOrCompression) {
  const std::string p = std::to_string(port());
  struct Case {
    std::string path;
    std::string origin;
  } cases[] = {
      {"/", EXTENSION},
      {"/", "chrome-extension://"},
      {"/ui", "http://127.0.0.1:" + p},
      {"/ui", "http://localhost:" + p},
      {"/ui", "kelmo://localhost"},
  };
  for (const Case& c : cases) {
    Upgrade u{.origin = c.origin,
              .extra = "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Extensions: permessage-deflate\r\n"};
    HttpResult res = send_upgrade(c.path, u);
    EXPECT_EQ(res.status, 101) << c.path << " " << c.origin;
    EXPECT_EQ(res.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_TRUE(beast::iequals(res.header("upgrade"), "websocket"));
    EXPECT_TRUE(beast::iequals(res.header("connection"), "upgrade"));
    EXPECT_FALSE(res.has_header("sec-websocket-protocol"));
    EXPECT_FALSE(res.has_header("sec-websocket-extensions"));
  }
}

TEST_F(WebSocketRoutes, HostCheckComesBeforeTheHandshake) {
  for (const std::string path : {"/", "/ui"}) {
    Upgrade u{.origin = path == "/" ? EXTENSION : app_origin()};
    std::string text = request_text(path, u);
    text.replace(text.find("Host: 127.0.0.1"), 15, "Host: evil.example");
    HttpResult res = raw_request(port(), text);
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(res.body, FORBIDDEN) << path;
  }
  // The greeting too.
  EXPECT_EQ(http_get(port(), "/", {{"Host", "evil.example:" + std::to_string(port())}}).status, 403);
}

TEST_F(WebSocketRoutes, AMessageOverTheLimitEndsTheConnection) {
  // Only the frame header is sent: it announces one byte more than a message may hold.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(loopback(port()));
  set_socket_timeout(socket.native_handle(), 10s);
  asio::write(socket, asio::buffer(request_text("/ui", Upgrade{.origin = app_origin()})));
  asio::streambuf reply;
  asio::read_until(socket, reply, "\r\n\r\n");
  ASSERT_EQ(std::string(asio::buffers_begin(reply.data()), asio::buffers_begin(reply.data()) + 12),
            "HTTP/1.1 101");
  reply.consume(reply.size());
  asio::write(socket, asio::buffer(frame_header(true, 0x1, 64 * MiB + 1)));
  // The relay answers with a close frame "message too big" (1009).
  unsigned char frame[4] = {};
  boost::system::error_code ec;
  asio::read(socket, asio::buffer(frame), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(frame[0], 0x88);
  EXPECT_EQ((frame[2] << 8) | frame[3], 1009);
  // The relay goes on serving.
  EXPECT_EQ(http_get(port(), "/status").status, 200);
}

TEST_F(WebSocketRoutes, ExtensionFramesOver16MiBEndTheConnection) {
  check_frame_limits("/", EXTENSION, R"({"type":"ping"})", "pong");
}

TEST_F(WebSocketRoutes, WindowFramesOver16MiBEndTheConnection) {
  check_frame_limits("/ui", app_origin(), R"({"action":"snapshot"})", "server");
}

TEST_F(WebSocketRoutes, AClientThatNeverReadsDoesNotDelayOthers) {
  WsClient stalled, live;
  ASSERT_TRUE(stalled.connect(port(), "/ui", app_origin(), 4096));
  ASSERT_TRUE(live.connect(port(), "/ui", app_origin()));
  ASSERT_TRUE(sync_window(stalled, port()));
  ASSERT_TRUE(sync_window(live, port()));
  // Each drop sends both window clients an event holding the 256 KiB link: 6 MiB in all, more
  // than the kernel buffers between the relay and a client that never reads can take.
  const std::string link = "https://shop.example/" + std::string(1 << 18, 'a');
  const int drops = 24;
  for (int i = 0; i < drops; ++i) {
    const std::string url = link + std::to_string(i);
    HttpResult res = http_request(port(), http::verb::post, "/drop", {}, json({{"url", url}}).dump());
    ASSERT_EQ(res.status, 200) << i;
    // The live client gets every drop while the other one stalls.
    bool seen = false;
    while (!seen) {
      std::optional<std::string> text = live.read();
      ASSERT_TRUE(text) << "drop " << i << " did not arrive";
      json event = json::parse(*text, nullptr, false);
      seen = event.value("type", "") == "drop" && event["drop"]["url"] == url;
    }
  }
  // The stalled client's data is still waiting on the relay's side.
  const std::uint16_t stalled_port = beast::get_lowest_layer(stalled.stream()).local_endpoint().port();
  EXPECT_GT(relay_send_queue(port(), stalled_port), 0u);
}

}  // namespace
