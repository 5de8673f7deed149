#include "server/relay_stream.h"

#include "server/progress_watch.h"

namespace kelmo {

RelayStream::~RelayStream() { ProgressWatch::end_socket(socket()); }

void beast_close_socket(RelayStream& stream) { ProgressWatch::end_socket(stream.socket()); }

namespace teardown_steps {

void begin(RelayStream& stream) {
  boost::system::error_code ec;
  stream.socket().non_blocking(true, ec);
  stream.socket().shutdown(boost::asio::socket_base::shutdown_send, ec);
  if (const auto watch = stream.watch().lock()) watch->closing();
}

bool drain(RelayStream& stream, boost::system::error_code& ec) {
  // A few reads at a time, so that a client that keeps sending cannot hold the strand, where
  // the watch's look runs too.
  for (int reads = 0; reads < 16; ++reads) {
    char dropped[2048];
    stream.socket().read_some(boost::asio::buffer(dropped), ec);
    if (!ec) continue;
    if (ec == boost::asio::error::would_block) break;
    if (ec == boost::asio::error::eof) ec = {};  // the client's FIN: the orderly end
    return true;
  }
  ec = {};
  return false;
}

}  // namespace teardown_steps
}  // namespace kelmo
