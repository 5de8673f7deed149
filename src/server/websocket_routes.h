// The two WebSocket routes: "/" for the browser extensions, "/ui" for the program's window.
// Each checks the handshake and the Origin; an accepted request is upgraded and handed to its
// connection coroutine for the life of the socket.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "server/http_routes.h"
#include "server/timings.h"

namespace kelmo {

inline constexpr std::string_view EXTENSION_GREETING =
    "Kelmo está despierto. Abre la ventana de Kelmo para ver tus perfiles.";

// The RFC 6455 checks in their order; none when the request is an upgrade that can go ahead,
// otherwise the refusal that "/ui" sends.
std::optional<HttpResponse> websocket_handshake_refusal(const RequestHeader& req);

// None: upgrade. Otherwise the reply: the greeting for anything that is not an acceptable
// upgrade, 403 for an Origin that is not an extension's.
std::optional<HttpResponse> handle_extension_socket(const RequestHeader& req);
// None: upgrade. Otherwise the handshake refusal, or 403 for an Origin that is not the app's.
std::optional<HttpResponse> handle_ui_socket(const HubHandle& hub, const RequestHeader& req);

enum class SocketRoute { extension, ui };

// Answers the handshake (101) and runs the route's connection until the socket ends. A
// failed hand-over after the 101 leaves nothing behind.
boost::asio::awaitable<void> run_upgraded_socket(boost::beast::tcp_stream stream,
                                                 RequestHeader req, SocketRoute route,
                                                 HubHandle hub, RelayTimings timings);

}  // namespace kelmo
