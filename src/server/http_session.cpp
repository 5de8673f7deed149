#include "server/http_session.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "server/http_routes.h"
#include "server/spawn.h"
#include "server/websocket_routes.h"

namespace kelmo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// After a reply that left the request body unread, this much of it is still read and thrown
// away, so that the client, busy sending, gets to read the reply instead of a reset.
inline constexpr std::size_t LINGER_DISCARD_LIMIT = 16 * 1024 * 1024;
namespace {

// Ends the sending half, so that the client reads the reply to its end.
error_code shutdown_send(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  return ec;
}
// The test stream has no half-close; its input ends by itself.
error_code shutdown_send(beast::test::stream&) { return {}; }

// The next step gets `limit`; then the stream closes and the step fails with a time-out. The
// test stream has no clock.
template <typename Stream>
void expire_after(Stream& stream, std::chrono::milliseconds limit) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) stream.expires_after(limit);
}

// What a reply needs to know of its request.
struct ReplyFraming {
  unsigned version = 11;
  bool keep_alive = true;
  bool head = false;
};

ReplyFraming framing_of(const RequestHeader& req) {
  return {req.version() == 10 ? 10u : 11u, req.keep_alive(), req.method() == http::verb::head};
}

// Reads and drops what the client still sends, until it closes, the limit is reached or
// `time_limit` has passed.
template <typename Stream>
asio::awaitable<void> discard_input(Stream& stream, std::chrono::milliseconds time_limit) {
  expire_after(stream, time_limit);
  char chunk[16384];
  std::size_t total = 0;
  error_code ec;
  while (!ec && total < LINGER_DISCARD_LIMIT)
    total += co_await stream.async_read_some(asio::buffer(chunk), with_error(ec));
}

// Writes one reply; false when the connection is to be closed afterwards.
template <typename Stream>
asio::awaitable<bool> send_reply(Stream& stream, ReplyFraming framing, HttpResponse res,
                                 bool close_after, std::chrono::milliseconds limit) {
  const bool head = framing.head;
  res.version(framing.version);
  res.keep_alive(framing.keep_alive && !close_after);
  res.prepare_payload();
  if (head) res.body().clear();  // HEAD keeps the headers, Content-Length included
  error_code ec;
  expire_after(stream, limit);
  co_await http::async_write(stream, res, with_error(ec));
  if (ec || res.need_eof()) {
    ec = shutdown_send(stream);
    if (close_after && !ec) co_await discard_input(stream, limit);
    co_return false;
  }
  co_return true;
}

enum class Allowed { get_head, get_head_post };

std::string_view allow_text(Allowed allowed) {
  return allowed == Allowed::get_head ? "GET,HEAD" : "GET,HEAD,POST";
}

}  // namespace

template <typename Stream>
asio::awaitable<std::optional<HttpResponse>> read_intake_body(
    Stream& stream, beast::flat_buffer& buffer,
    http::request_parser<http::empty_body>& header_parser,
    http::request<http::string_body>& request, std::chrono::milliseconds limit) {
  if (header_parser.content_length() && *header_parser.content_length() > DROP_BODY_LIMIT_BYTES)
    co_return text_reply(http::status::payload_too_large,
                         "Failed to buffer the request body: length limit exceeded");
  error_code ec;
  // A client that asks before it sends the body is told to go on, or it waits for its own
  // time-out first. An HTTP/1.0 client cannot ask: its Expect is ignored.
  const RequestHeader& header = header_parser.get();
  if (!header_parser.is_done() && header.version() >= 11 &&
      beast::iequals(header[http::field::expect], "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, 11};
    expire_after(stream, limit);
    co_await http::async_write(stream, go_on, with_error(ec));
  }
  http::request_parser<http::string_body> parser(std::move(header_parser));
  parser.body_limit(DROP_BODY_LIMIT_BYTES);
  if (!ec) {
    // Beast sizes each read by the buffer's capacity (at least 512 bytes): with the capacity
    // reserved, a body comes in reads of up to the limit. The buffer lives as long as the
    // connection, an upgraded WebSocket included, so it gives the capacity back at once.
    buffer.reserve(HTTP_READ_BUFFER_LIMIT);
    expire_after(stream, limit);
    co_await http::async_read(stream, buffer, parser, with_error(ec));
    buffer.shrink_to_fit();
  }
  if (ec == http::error::body_limit)
    co_return text_reply(http::status::payload_too_large,
                         "Failed to buffer the request body: length limit exceeded");
  if (ec)
    co_return text_reply(http::status::bad_request,
                         "Failed to buffer the request body: " + ec.message());
  request = parser.release();
  co_return std::nullopt;
}

template asio::awaitable<std::optional<HttpResponse>> read_intake_body(
    beast::tcp_stream&, beast::flat_buffer&, http::request_parser<http::empty_body>&,
    http::request<http::string_body>&, std::chrono::milliseconds);
template asio::awaitable<std::optional<HttpResponse>> read_intake_body(
    beast::test::stream&, beast::flat_buffer&, http::request_parser<http::empty_body>&,
    http::request<http::string_body>&, std::chrono::milliseconds);

// One HTTP connection: requests in turn until one closes it or becomes a WebSocket.
template <typename Stream>
asio::awaitable<void> run_http_session(Stream stream, HttpSessionContext ctx) {
  beast::flat_buffer buffer(HTTP_READ_BUFFER_LIMIT);
  const std::chrono::milliseconds limit = ctx.timings.http_idle;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.body_limit(boost::none);  // the only body limit is the intake's
    error_code ec;
    expire_after(stream, limit);
    co_await http::async_read_header(stream, buffer, parser, with_error(ec));
    if (ec) co_return;
    const RequestHeader& req = parser.get();
    const ReplyFraming framing = framing_of(req);
    // A body that no handler reads leaves the stream out of step: answer, then close.
    const bool body_pending = !parser.is_done();

    if (!is_host_allowed(req, ctx.bound_port)) {
      co_await send_reply(stream, framing, forbidden_origin(), true, limit);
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
          if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            // Extensions stay idle for long stretches: a WebSocket has no time limit.
            stream.expires_never();
            const SocketRoute route = ui ? SocketRoute::ui : SocketRoute::extension;
            co_await run_upgraded_socket(std::move(stream), parser.release(), route, ctx.hub,
                                         ctx.timings);
          }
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
        if (auto refused = co_await read_intake_body(stream, buffer, parser, full, limit)) {
          co_await send_reply(stream, framing, std::move(*refused), true, limit);
          co_return;
        }
        reply = handle_drop_post(ctx.hub, full, full.target(), full.body());
        if (!co_await send_reply(stream, framing, std::move(*reply), false, limit)) co_return;
        continue;
      } else {
        allowed = Allowed::get_head_post;
      }
    }
    if (!reply)
      reply = allowed ? empty_reply(http::status::method_not_allowed, allow_text(*allowed))
                      : empty_reply(http::status::not_found);
    if (!co_await send_reply(stream, framing, std::move(*reply), body_pending, limit)) co_return;
  }
}

template asio::awaitable<void> run_http_session(beast::tcp_stream, HttpSessionContext);
template asio::awaitable<void> run_http_session(beast::test::stream, HttpSessionContext);

}  // namespace kelmo
