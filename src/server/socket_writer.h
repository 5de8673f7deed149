// The socket half of the outgoing queues. `split_socket` gives an upgraded WebSocket its
// `SocketSender` and a writer that drains it, one write of one whole frame started per wake-up
// or completion; the connection coroutine keeps reading the same stream, pausing while its
// queue is long. Reader and writer both run on the stream's strand, so the stream sees at most
// one read and one write at a time and no lock guards it; every wake-up and close of a socket
// runs there too.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/socket_queue.h"

namespace kelmo {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

struct WriterControl;

// The owner's handle on a running writer.
class WriterHandle {
 public:
  WriterHandle() = default;
  explicit WriterHandle(std::shared_ptr<WriterControl> control) : control_(std::move(control)) {}
  // Ends the writer at once and drops what is still queued; a write in flight goes on (or
  // fails once the socket closes) and keeps its frame until its handler has run. Call on the
  // stream's strand.
  void stop() const;

  // The reader's back-pressure, on the stream's strand, before each message: true while the
  // queue holds more than its read-pause threshold (one lock, the common answer false).
  bool reader_must_wait() const;
  // Then waits until the writes have made room, the writer has ended or the socket has been
  // closed; a reader paused for the queue's hold without progress (a completed write, or
  // more of a long frame read by the client) has its socket closed. Call only after
  // `reader_must_wait` answered true.
  boost::asio::awaitable<void> wait_to_read() const;

 private:
  std::shared_ptr<WriterControl> control_;
};

struct SplitSocket {
  SocketSender sender;
  std::shared_ptr<WebSocket> incoming;  // the caller reads from it; the writer shares it
  WriterHandle writer;
};

// Sets up the writer on the stream's executor (which must be a strand) and returns the three
// parts. Call from that strand. The writer sends the queue's frames in order until a close
// frame has gone out, a write fails, or the owner stops it; then it closes the queue, so later
// frames are dropped.
SplitSocket split_socket(std::shared_ptr<WebSocket> socket);

// What the fan-out (fanout.cpp) needs of a writer: the executor under its strand, where the
// fan-out's helpers run, or null when the strand sits on another kind of executor; and its
// start on the calling thread when the strand is free there, else on the strand.
const boost::asio::any_io_executor* writer_pool(const std::shared_ptr<WriterControl>& writer);
void start_writer_here(const std::shared_ptr<WriterControl>& writer);

}  // namespace kelmo
