/*
 * Decides, for the two WebSocket routes, whether a request is upgraded or answered with an HTTP
 * reply, and then runs an accepted socket. websocket_handshake_refusal applies the handshake
 * checks in a fixed order and returns the first that fails. handle_extension_socket turns any such
 * refusal into a 200 greeting and then checks the Origin prefix. handle_ui_socket returns the
 * refusal as it is and checks the Origin against the hub's listen port. When a handler returns no
 * reply, the caller passes the stream to run_upgraded_socket, which finishes the accept and
 * dispatches on the route.
 */
#include "server/websocket_routes.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/connection_io.h"
#include "server/extension_connection.h"
#include "server/spawn.h"
#include "server/text.h"
#include "server/ui_connection.h"

namespace kelmo {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Returns an empty view when the header is absent, so the checks below treat a missing header like
// an empty one; if the header is repeated, only the one that find returns is read.
std::string_view first_value(const RequestHeader& req, http::field name) {
  auto it = req.find(name);
  return it == req.end() ? std::string_view{} : std::string_view(it->value());
}

// Beast computes the accept key only for keys of the RFC's 24 characters, and upgrades only
// HTTP/1.1 requests that name a host; anything else cannot be handed over.
bool can_hand_over(const RequestHeader& req) {
  return req.version() == 11 && req.count(http::field::host) > 0 &&
         first_value(req, http::field::sec_websocket_key).size() <= 24;
}

}  // namespace

std::optional<HttpResponse> websocket_handshake_refusal(const RequestHeader& req) {
  if (req.method() != http::verb::get)
    return text_reply(http::status::method_not_allowed, "Request method must be `GET`");
  // Connection may list several tokens, so a substring search on the lowercased value accepts e.g.
  // "keep-alive, Upgrade", while Upgrade must equal "websocket" once lowercased.
  if (ascii_lower(first_value(req, http::field::connection)).find("upgrade") == std::string::npos)
    return text_reply(http::status::bad_request, "Connection header did not include 'upgrade'");
  if (ascii_lower(first_value(req, http::field::upgrade)) != "websocket")
    return text_reply(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
  // Only presence is tested here; the key's length is checked last, by can_hand_over.
  if (req.find(http::field::sec_websocket_key) == req.end())
    return text_reply(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
  if (first_value(req, http::field::sec_websocket_version) != "13")
    return text_reply(http::status::bad_request,
                      "`Sec-WebSocket-Version` header did not include '13'");
  // The first failing check decides the reply, so a POST without a key gets 405, not 400.
  if (!can_hand_over(req))
    return text_reply(http::status::upgrade_required,
                      "WebSocket request couldn't be upgraded since no upgrade state was present");
  return std::nullopt;
}

std::optional<HttpResponse> handle_extension_socket(const RequestHeader& req) {
  // Every refusal, whatever its status, becomes the greeting with 200, so a plain visit to "/"
  // reads text instead of an error; the Origin is checked only for real upgrades.
  if (websocket_handshake_refusal(req))
    return text_reply(http::status::ok, std::string(EXTENSION_GREETING));
  const std::optional<std::string> origin = origin_header(req);
  // A request with no Origin is refused exactly like one from a foreign Origin.
  if (!origin || !origin->starts_with(EXTENSION_ORIGIN_PREFIX)) return forbidden_origin();
  return std::nullopt;
}

std::optional<HttpResponse> handle_ui_socket(const HubHandle& hub, const RequestHeader& req) {
  if (auto refusal = websocket_handshake_refusal(req)) return refusal;
  std::uint16_t port = 0;
  {
    // The hub lock lives only in this block, just long enough to copy the port, so is_app_origin
    // runs without holding it.
    auto state = hub->lock();
    port = state->listen_port;
  }
  const std::optional<std::string> origin = origin_header(req);
  if (!origin || !is_app_origin(*origin, port)) return forbidden_origin();
  return std::nullopt;
}

asio::awaitable<void> run_upgraded_socket(boost::beast::tcp_stream stream, RequestHeader req,
                                          SocketRoute route, HubHandle hub,
                                          RelayTimings timings) {
  auto socket = std::make_shared<WebSocket>(std::move(stream));
  configure_websocket(*socket);
  boost::system::error_code ec;
  // with_error puts a failure in ec instead of throwing; a failed accept ends the coroutine with
  // no connection started.
  co_await socket->async_accept(req, with_error(ec));
  if (ec) co_return;
  // Every route other than extension runs the UI connection, and only the extension connection
  // receives the timings.
  if (route == SocketRoute::extension)
    co_await run_extension_connection(std::move(socket), std::move(hub), timings);
  else
    co_await run_ui_connection(std::move(socket), std::move(hub));
}

}  // namespace kelmo
