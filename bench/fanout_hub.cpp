// A bare hub for the fan-out benchmark: the relay's frames on the relay's runtime (an Asio
// io_context on four threads, Beast HTTP and WebSocket), with none of its logic. It exists so
// that the benchmark can tell the relay's own cost from the cost of the sockets.
//
//   bench_fanout_hub <port>
//
// Extension sockets on any path. POST /drop {"url": ...} sends OPEN_URL to every socket and
// answers like the relay's intake; {"type":"ping"} gets a pong; BROADCAST_DROP is forwarded as
// OPEN_URL to every other socket without looking at the link; every other frame is parsed and
// dropped. SIGINT and SIGTERM stop it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using boost::system::error_code;

namespace {

// The relay's limits, so that both read the same inputs.
constexpr std::size_t BODY_LIMIT = 2097152;
// Set on each WebSocket in run_http through read_message_max; a message above 64 MiB fails the
// read, and the session's read loop ends.
constexpr std::size_t MESSAGE_LIMIT = 64u * 1024 * 1024;
// Used both as the io_context's concurrency hint and as the number of threads that call run on it.
constexpr unsigned THREADS = 4;

using Frame = std::shared_ptr<const std::string>;

// Declared ahead because Registry keeps shared_ptrs to Session before the class is defined.
class Session;

// Every open extension socket; a broadcast copies the list and sends outside the lock.
class Registry {
 public:
  // The registry holds a strong reference, so a joined session stays alive until leave removes it.
  void join(std::shared_ptr<Session> s) {
    std::lock_guard lock(mutex_);
    sessions_.push_back(std::move(s));
  }
  // Matches by address and removes every entry with that pointer; a pointer that is not present
  // leaves the list unchanged.
  void leave(const Session* s) {
    std::lock_guard lock(mutex_);
    std::erase_if(sessions_, [s](const std::shared_ptr<Session>& x) { return x.get() == s; });
  }
  // Returns a copy taken under the lock, so callers send without holding it. A session that leaves
  // after the copy may still get a send, and the copied shared_ptr keeps it alive meanwhile.
  std::vector<std::shared_ptr<Session>> all() {
    std::lock_guard lock(mutex_);
    return sessions_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Session>> sessions_;
};

// Shared by every connection on all four threads, so each access goes through its mutex.
Registry registry;
// Pre-incremented for each OPEN_URL frame, so ids stay unique across threads; the first frame gets
// "1-1" and the third gets "1-3".
std::atomic<std::uint64_t> drop_counter{0};

std::uint64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The relay's OPEN_URL shape, keys in the same order.
Frame open_url_frame(const std::string& url) {
  const std::string id = "1-" + std::to_string(++drop_counter);
  // nlohmann::json's default object is a std::map, so the keys come out sorted: action, dropId,
  // timestamp, url.
  return std::make_shared<const std::string>(
      json{{"action", "OPEN_URL"}, {"dropId", id}, {"timestamp", now_ms()}, {"url", url}}.dump());
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}
  // Safe from any thread: the queue lives on the socket's strand.
  void send(Frame frame) {
    // Runs on the socket's executor, which is the strand made in listen. A queue of size 1 means
    // no write is in flight, so only one async_write is outstanding at a time. Otherwise the
    // running write's handler picks the frame up.
    asio::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->queue_.push_back(std::move(frame));
      if (self->queue_.size() == 1) self->write_next();
    });
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    // Joins before the first read, so broadcasts reach the session from the start.
    registry.join(self);
    beast::flat_buffer buffer;
    for (;;) {
      error_code ec;
      co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      // Any read error ends the session, including a close or a message over MESSAGE_LIMIT.
      if (ec) break;
      if (ws_.got_text()) {
        const auto data = buffer.data();
        // Parsed with exceptions off: malformed text yields a discarded value, which is not an
        // object, so handle ignores it. Binary messages are never parsed.
        handle(json::parse(std::string_view(static_cast<const char*>(data.data()), data.size()),
                           nullptr, false));
      }
      // Without clearing, the next message would be appended to this one's bytes.
      buffer.clear();
    }
    // After this, the only remaining references are posted sends and in-flight write handlers.
    registry.leave(this);
  }

 private:
  void handle(const json& message) {
    if (!message.is_object()) return;
    // Ping is checked first: an object with both "type":"ping" and a BROADCAST_DROP action gets
    // only the pong.
    if (auto type = message.find("type"); type != message.end() && *type == "ping") {
      // Goes through send, so the pong queues behind pending writes instead of writing alongside
      // them.
      send(std::make_shared<const std::string>(R"({"type":"pong"})"));
      return;
    }
    auto action = message.find("action");
    // A non-string action compares unequal to the string and is dropped.
    if (action == message.end() || *action != "BROADCAST_DROP") return;
    auto url = message.find("url");
    if (url == message.end() || !url->is_string()) return;
    const Frame frame = open_url_frame(url->get<std::string>());
    // One frame and one dropId are shared by all recipients, and the sender is skipped: with three
    // sockets, two receive it.
    for (auto& other : registry.all())
      if (other.get() != this) other->send(frame);
  }

  // The front frame stays queued until its write completes, which keeps the buffer it points at
  // alive.
  void write_next() {
    ws_.async_write(asio::buffer(*queue_.front()),
                    [self = shared_from_this()](error_code ec, std::size_t) {
                      if (ec) {
                        // After an error the pending frames are dropped; a later send finds the
                        // queue empty and starts a new write.
                        self->queue_.clear();
                        return;
                      }
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) self->write_next();
                    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::deque<Frame> queue_;
};

http::response<http::string_body> json_reply(http::status status, std::string body) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

// Answers 400 unless the body is a JSON object with a string "url". broadcastedTo counts the
// registry snapshot, whether or not each write later succeeds.
http::response<http::string_body> handle_drop(const std::string& body) {
  const json parsed = json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    if (auto url = parsed.find("url"); url != parsed.end() && url->is_string()) {
      const std::string& link = url->get_ref<const std::string&>();
      const Frame frame = open_url_frame(link);
      const auto targets = registry.all();
      for (auto& s : targets) s->send(frame);
      return json_reply(http::status::ok,
                        json{{"broadcastedTo", targets.size()}, {"success", true}, {"url", link}}.dump());
    }
  }
  return json_reply(http::status::bad_request, R"({"error":"no url"})");
}

asio::awaitable<void> run_http(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // A parser serves one message, so each request gets a new one. The buffer persists because it
    // may already hold bytes of the next request.
    http::request_parser<http::string_body> parser;
    // A body over 2 MiB fails the read, and the connection closes without a reply.
    parser.body_limit(BODY_LIMIT);
    error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    http::request<http::string_body> req = parser.release();
    // Upgrades are accepted on any path; the stream moves into the WebSocket and is not used for
    // HTTP again.
    if (websocket::is_upgrade(req)) {
      websocket::stream<beast::tcp_stream> ws(std::move(stream));
      ws.read_message_max(MESSAGE_LIMIT);
      // With auto_fragment off, each message is sent as a single frame.
      ws.auto_fragment(false);
      co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto session = std::make_shared<Session>(std::move(ws));
      // Awaiting run keeps this coroutine alive for as long as the session reads.
      co_await session->run();
      co_return;
    }
    // Any other method or target gets a 404 with an empty body.
    http::response<http::string_body> res =
        req.method() == http::verb::post && req.target() == "/drop"
            ? handle_drop(req.body())
            : json_reply(http::status::not_found, "");
    // The reply echoes the request's version and keep-alive; prepare_payload sets Content-Length.
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    // need_eof is true when keep-alive is off, so the connection closes after the reply.
    if (ec || res.need_eof()) co_return;
  }
}

asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    error_code ec;
    // Each connection on its own strand, as the relay's sessions are.
    tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // An accept error stops new connections, while existing ones continue.
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true), ec);
    // Spawning on the socket's strand runs the connection coroutine, its reads and its session
    // writes all in order on that strand.
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, run_http(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_fanout_hub <port>\n");
    return 2;
  }
  // A non-number gives 0, and the cast wraps large values: 70000 becomes 4464.
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  asio::io_context io(THREADS);
  tcp::acceptor acceptor(io);
  error_code ec;
  const tcp::endpoint endpoint{asio::ip::make_address_v4("127.0.0.1"), port};
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the previous one succeeded, so the first error is the one reported.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "bench_fanout_hub: cannot listen on %u: %s\n", port, ec.message().c_str());
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // stop makes every run call return; main joins the threads and exits without closing open
  // sockets.
  signals.async_wait([&](error_code, int) { io.stop(); });
  asio::co_spawn(io, listen(acceptor), asio::detached);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < THREADS; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  return 0;
}
