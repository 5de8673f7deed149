// One HTTP connection of the relay: requests read in turn (bounded in size, and each step in
// time on TCP), routed, answered, until one closes the connection or becomes a WebSocket. It
// runs on a Beast TCP stream in the relay and on Beast's in-memory test stream in the fuzz
// target and the tests; only the TCP stream can be upgraded (on the test stream an acceptable
// upgrade request ends the session).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/http_routes.h"
#include "server/hub.h"
#include "server/timings.h"

namespace kelmo {

// The limit of a connection's read buffer. Beast bounds the header (8 KiB) and the body data,
// but not trailers or chunk extensions: those must fit whole in the read buffer, and a field
// of 64 KiB makes Beast throw from inside its read. A buffer this size turns them into a read
// error (buffer_overflow).
inline constexpr std::size_t HTTP_READ_BUFFER_LIMIT = 32 * 1024;

struct HttpSessionContext {
  HubHandle hub;
  RelayTimings timings;
  std::uint16_t bound_port;  // for the Host check only; the routes use `listen_port`
};

// Instantiated for boost::beast::tcp_stream and boost::beast::test::stream.
template <typename Stream>
boost::asio::awaitable<void> run_http_session(Stream stream, HttpSessionContext ctx);

// Reads the body of an intake POST whose header `header_parser` read through `buffer`, first
// telling a client that asks for it to go on. The body comes in reads of up to the buffer's
// limit, and the buffer gives that capacity back afterwards. None: `request` holds the whole
// request; else the reply to send instead (413 or 400; a failed write counts as a body that
// cannot be read). Instantiated for the same two streams.
template <typename Stream>
boost::asio::awaitable<std::optional<HttpResponse>> read_intake_body(
    Stream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::request_parser<boost::beast::http::empty_body>& header_parser,
    boost::beast::http::request<boost::beast::http::string_body>& request,
    std::chrono::milliseconds limit);

}  // namespace kelmo
