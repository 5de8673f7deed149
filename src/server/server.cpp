#include "server/server.h"

#include <string>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <fcntl.h>

#include "server/http_session.h"
#include "server/spawn.h"

namespace kelmo {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

inline constexpr std::string_view LISTEN_ADDRESS = "127.0.0.1";
inline constexpr int LISTEN_BACKLOG = 128;
inline constexpr std::string_view PORT_PROBE_REQUEST = "GET /status HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
inline constexpr std::string_view PORT_PROBE_MARKER = "\"online\"";
// A holder of the port could stream without end; a reply this long is not another Kelmo.
inline constexpr std::size_t PORT_PROBE_READ_LIMIT = 64 * 1024;
inline constexpr std::chrono::seconds ACCEPT_PAUSE{1};
namespace {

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
  // The kernel keeps TIME_WAIT entries on the port for a minute after the relay's own
  // connections; without SO_REUSEADDR a restart within that minute would find its port "in
  // use". A port held by a live listener still fails with address in use. FD_CLOEXEC: a
  // program started from this process does not inherit the listener and hold the port after
  // the relay has ended.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
    ec = error_code(errno, boost::system::system_category());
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

// Accepting never ends serving: refused, reset or aborted connections are skipped, any
// other failure pauses accepting for a second.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const HttpSessionContext& ctx) {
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
    // Replies and OPEN_URL frames are small and latency-bound: send them without waiting
    // for an ack (a socket refusing the option still serves).
    socket.set_option(tcp::no_delay(true), ec);
    const auto session_executor = socket.get_executor();
    spawn_quietly(session_executor, run_http_session(beast::tcp_stream(std::move(socket)), ctx));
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
  // A named local, not a temporary of the co_await: g++ 12 destroys such a temporary twice
  // when the runtime destroys this frame at exit, releasing the hub once too often.
  const HttpSessionContext ctx{std::move(hub), timings, ec ? port : bound_port};
  co_await accept_loop(acceptor, ctx);
}

}  // namespace kelmo
