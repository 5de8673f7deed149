// The TCP stream under every WebSocket of the relay: Beast's tcp_stream, whose every end goes
// through the progress watch's rule (a reset while the client has not acknowledged all that
// was sent, else an orderly FIN), and whose teardown after a close frame waits for the
// client's end only as long as the watch lets it. Beast finds the teardown and the close below
// by argument-dependent lookup, for the closes it makes itself (a refused frame, the answer
// to a client's close) as for the relay's own.
// Thread safety: as Beast's tcp_stream; the teardown runs on the stream's strand.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kelmo {

class ProgressWatch;

class RelayStream : public boost::beast::tcp_stream {
 public:
  explicit RelayStream(boost::beast::tcp_stream&& stream)
      : boost::beast::tcp_stream(std::move(stream)) {}
  RelayStream(RelayStream&&) = default;
  // A socket still open when its stream goes (the relay's exit) ends by the rule too.
  ~RelayStream();

  // The connection's watch, which times the teardown; set once, when the socket is split.
  void set_watch(std::weak_ptr<ProgressWatch> watch) { watch_ = std::move(watch); }
  const std::weak_ptr<ProgressWatch>& watch() const { return watch_; }

 private:
  std::weak_ptr<ProgressWatch> watch_;
};

using WebSocket = boost::beast::websocket::stream<RelayStream>;

// Beast's own close of the socket (a cancelled close handshake).
void beast_close_socket(RelayStream& stream);

namespace teardown_steps {
// Sends the relay's FIN and tells the watch that the connection is closing.
void begin(RelayStream& stream);
// Reads and drops what the client still sends. True once it has ended its side (`ec` clear)
// or the socket has failed (`ec` set); false when there is nothing more to read yet.
bool drain(RelayStream& stream, boost::system::error_code& ec);
}  // namespace teardown_steps

// The end of a WebSocket after the close frames, as Beast's own teardown for a server, but
// ended by the watch's hold when the client never closes its side: the relay sends its FIN,
// drops what the client still sends until the client's FIN, then closes by the rule.
struct TeardownOp : boost::asio::coroutine {
  RelayStream& stream;
  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    BOOST_ASIO_CORO_REENTER(*this) {
      teardown_steps::begin(stream);
      for (;;) {
        BOOST_ASIO_CORO_YIELD stream.socket().async_wait(boost::asio::socket_base::wait_read,
                                                         std::move(self));
        if (ec || teardown_steps::drain(stream, ec)) break;
      }
      beast_close_socket(stream);
      self.complete(ec);
    }
  }
};

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, RelayStream& stream, TeardownHandler&& handler) {
  boost::asio::async_compose<TeardownHandler, void(boost::system::error_code)>(
      TeardownOp{{}, stream}, handler, stream);
}

}  // namespace kelmo
