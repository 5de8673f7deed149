#include "server/server.h"

#include <string>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#ifndef _WIN32
#include <fcntl.h>
#endif

#include "server/http_routes.h"
#include "server/spawn.h"
#include "server/websocket_routes.h"

namespace kelmo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

inline constexpr std::string_view LISTEN_ADDRESS = "127.0.0.1";
inline constexpr int LISTEN_BACKLOG = 128;
inline constexpr std::string_view PORT_PROBE_REQUEST = "GET /status HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
inline constexpr std::string_view PORT_PROBE_MARKER = "\"online\"";
// A holder of the port could stream without end; a reply this long is not another Kelmo.
inline constexpr std::size_t PORT_PROBE_READ_LIMIT = 64 * 1024;
inline constexpr std::chrono::seconds ACCEPT_PAUSE{1};
// After a reply that left the request body unread, this much of it is still read and thrown
// away, so that the client, busy sending, gets to read the reply instead of a reset.
inline constexpr std::size_t LINGER_DISCARD_LIMIT = 16 * 1024 * 1024;
// Beast bounds the header (8 KiB) and the body data, but not trailers or chunk extensions:
// those must fit whole in the read buffer, and a field of 64 KiB makes Beast throw from
// inside its read. A buffer this size turns them into a read error (buffer_overflow).
inline constexpr std::size_t HTTP_READ_BUFFER_LIMIT = 32 * 1024;

namespace {

auto with_error(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// The system's message, then " (os error N)".
std::string describe_error(const error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string other_instance_text(std::uint16_t port) {
  return "Ya hay otro Kelmo abierto en el puerto " + std::to_string(port) +
         " (seguramente el de consola, tandemrun.bat). Ciérralo y vuelve a abrir esta app.";
}

std::string other_program_text(std::uint16_t port) {
  return "El puerto " + std::to_string(port) +
         " lo está usando otro programa. Ciérralo y vuelve a abrir Kelmo.";
}

tcp::endpoint listen_endpoint(std::uint16_t port) {
  return {asio::ip::make_address_v4(LISTEN_ADDRESS), port};
}

error_code bind_listener(tcp::acceptor& acceptor, std::uint16_t port) {
  error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (ec) return ec;
#ifndef _WIN32
  // Linux keeps TIME_WAIT entries on the port for a minute after the relay's own
  // connections; without this a restart within that minute would find its port "in use".
  // A port held by a live listener still fails with address in use.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
    ec = error_code(errno, boost::system::system_category());
#endif
  // On Windows no socket option is set at all: there SO_REUSEADDR would let another
  // program take a bound port.
  if (!ec) acceptor.bind(listen_endpoint(port), ec);
  if (!ec) acceptor.listen(LISTEN_BACKLOG, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

// Connect, send the probe request, read to the end; true when the reply holds the marker.
asio::awaitable<bool> probe_exchange(tcp::socket& socket, std::uint16_t port) {
  error_code ec;
  co_await socket.async_connect(listen_endpoint(port), with_error(ec));
  if (ec) co_return false;
  co_await asio::async_write(socket, asio::buffer(PORT_PROBE_REQUEST), with_error(ec));
  if (ec) co_return false;
  std::string reply;
  char chunk[4096];
  for (;;) {
    const std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), with_error(ec));
    reply.append(chunk, n);
    if (reply.size() >= PORT_PROBE_READ_LIMIT) co_return false;
    if (ec == asio::error::eof) break;
    if (ec) co_return false;
  }
  // The marker is ASCII and lossy decoding never touches ASCII bytes, so the bytes can be
  // searched as they are.
  co_return reply.find(PORT_PROBE_MARKER) != std::string::npos;
}

// True when the holder of the port answered like another Kelmo within the deadline.
asio::awaitable<bool> probe_port(std::uint16_t port, std::chrono::milliseconds deadline) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  tcp::socket socket(executor);
  error_code timer_ec;
  auto outcome = co_await (probe_exchange(socket, port) || timer.async_wait(with_error(timer_ec)));
  error_code ignored;
  socket.close(ignored);
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

struct SessionContext {
  HubHandle hub;
  RelayTimings timings;
  std::uint16_t bound_port;  // for the Host check only; the routes use `listen_port`
};

// What a reply needs to know of its request.
struct ReplyFraming {
  unsigned version = 11;
  bool keep_alive = true;
  bool head = false;
};

ReplyFraming framing_of(const UpgradeRequest& req) {
  return {req.version() == 10 ? 10u : 11u, req.keep_alive(), req.method() == http::verb::head};
}

// Reads and drops what the client still sends, until it closes or the limit is reached.
asio::awaitable<void> discard_input(beast::tcp_stream& stream) {
  char chunk[16384];
  std::size_t total = 0;
  error_code ec;
  while (!ec && total < LINGER_DISCARD_LIMIT)
    total += co_await stream.async_read_some(asio::buffer(chunk), with_error(ec));
}

// Writes one reply; false when the connection is to be closed afterwards.
asio::awaitable<bool> send_reply(beast::tcp_stream& stream, ReplyFraming framing,
                                 HttpResponse res, bool close_after) {
  const bool head = framing.head;
  res.version(framing.version);
  res.keep_alive(framing.keep_alive && !close_after);
  res.prepare_payload();
  if (head) res.body().clear();  // HEAD keeps the headers, Content-Length included
  error_code ec;
  co_await http::async_write(stream, res, with_error(ec));
  if (ec || res.need_eof()) {
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (close_after && !ec) co_await discard_input(stream);
    co_return false;
  }
  co_return true;
}

enum class Allowed { get_head, get_head_post };

std::string_view allow_text(Allowed allowed) {
  return allowed == Allowed::get_head ? "GET,HEAD" : "GET,HEAD,POST";
}

// Reads the body of an intake POST. None: the reply to send instead (413 or 400).
asio::awaitable<std::optional<HttpResponse>> read_intake_body(
    beast::tcp_stream& stream, beast::flat_buffer& buffer,
    http::request_parser<http::empty_body>& header_parser,
    http::request<http::string_body>& request) {
  if (header_parser.content_length() && *header_parser.content_length() > DROP_BODY_LIMIT_BYTES)
    co_return text_reply(http::status::payload_too_large,
                         "Failed to buffer the request body: length limit exceeded");
  http::request_parser<http::string_body> parser(std::move(header_parser));
  parser.body_limit(DROP_BODY_LIMIT_BYTES);
  error_code ec;
  co_await http::async_read(stream, buffer, parser, with_error(ec));
  if (ec == http::error::body_limit)
    co_return text_reply(http::status::payload_too_large,
                         "Failed to buffer the request body: length limit exceeded");
  if (ec)
    co_return text_reply(http::status::bad_request,
                         "Failed to buffer the request body: " + ec.message());
  request = parser.release();
  co_return std::nullopt;
}

// One HTTP connection: requests in turn until one closes it or becomes a WebSocket.
asio::awaitable<void> run_http_session(tcp::socket socket, SessionContext ctx) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(HTTP_READ_BUFFER_LIMIT);
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.body_limit(boost::none);  // the only body limit is the intake's
    error_code ec;
    co_await http::async_read_header(stream, buffer, parser, with_error(ec));
    if (ec) co_return;
    const UpgradeRequest& req = parser.get();
    const ReplyFraming framing = framing_of(req);
    // A body that no handler reads leaves the stream out of step: answer, then close.
    const bool body_pending = !parser.is_done();

    if (!is_host_allowed(req, ctx.bound_port)) {
      co_await send_reply(stream, framing, forbidden_origin(), true);
      co_return;
    }

    const std::string_view target = req.target();
    const std::string_view path = target_path(target);
    const http::verb method = req.method();
    const bool get = method == http::verb::get || method == http::verb::head;

    std::optional<HttpResponse> reply;
    std::optional<Allowed> allowed;
    if (path == "/" || path == "/ui") {
      if (!get) {
        allowed = Allowed::get_head;
      } else {
        const bool ui = path == "/ui";
        reply = ui ? handle_ui_socket(ctx.hub, req) : handle_extension_socket(req);
        if (!reply) {
          co_await run_upgraded_socket(std::move(stream), parser.release(),
                                       ui ? SocketRoute::ui : SocketRoute::extension, ctx.hub,
                                       ctx.timings);
          co_return;
        }
      }
    } else if (path == "/status") {
      if (get)
        reply = handle_status(ctx.hub, req);
      else
        allowed = Allowed::get_head;
    } else if (path == "/launch" || path == "/drop") {
      if (get) {
        reply = handle_drop_query(ctx.hub, req, target);
      } else if (method == http::verb::post) {
        // The header parser hands its request over to the body parser here.
        http::request<http::string_body> full;
        if (auto refused = co_await read_intake_body(stream, buffer, parser, full)) {
          co_await send_reply(stream, framing, std::move(*refused), true);
          co_return;
        }
        reply = handle_drop_post(ctx.hub, full, full.target(), full.body());
        if (!co_await send_reply(stream, framing, std::move(*reply), false)) co_return;
        continue;
      } else {
        allowed = Allowed::get_head_post;
      }
    }
    if (!reply)
      reply = allowed ? empty_reply(http::status::method_not_allowed, allow_text(*allowed))
                      : empty_reply(http::status::not_found);
    if (!co_await send_reply(stream, framing, std::move(*reply), body_pending)) co_return;
  }
}

// Accepting never ends serving: refused, reset or aborted connections are skipped, any
// other failure pauses accepting for a second.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, SessionContext ctx) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::make_strand(executor), with_error(ec));
    if (ec == asio::error::operation_aborted) co_return;  // the runtime is stopping
    if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
        ec == asio::error::connection_aborted)
      continue;
    if (ec) {
      asio::steady_timer pause(executor, ACCEPT_PAUSE);
      co_await pause.async_wait(with_error(ec));
      continue;
    }
    const auto session_executor = socket.get_executor();
    spawn_quietly(session_executor, run_http_session(std::move(socket), ctx));
  }
}

}  // namespace

asio::awaitable<void> run_server(HubHandle hub, std::shared_ptr<ServerError> error,
                                 RelayTimings timings) {
  std::uint16_t port = 0;
  {
    auto state = hub->lock();
    port = state->listen_port;
  }

  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  if (const error_code ec = bind_listener(acceptor, port)) {
    std::string text;
    if (ec == asio::error::address_in_use) {
      // Kept out of a conditional expression: g++ 12 mishandles co_await inside one.
      const bool another_kelmo = co_await probe_port(port, timings.probe_deadline);
      text = another_kelmo ? other_instance_text(port) : other_program_text(port);
    } else
      text = "Kelmo no pudo arrancar: " + describe_error(ec);
    error->set(std::move(text));
    co_return;
  }

  // With port 0 the system picks the port; the Host check must name the one it picked.
  error_code ec;
  const std::uint16_t bound_port = acceptor.local_endpoint(ec).port();
  co_await accept_loop(acceptor, SessionContext{std::move(hub), timings, ec ? port : bound_port});
}

}  // namespace kelmo
