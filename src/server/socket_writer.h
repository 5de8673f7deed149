// The socket half of the outgoing queues. `split_socket` gives an upgraded WebSocket its
// `SocketSender` and a writer that drains it, one write of one whole frame started per wake-up
// or completion, and the connection's progress watch (progress_watch.h), which the writer,
// the reader and the teardown tell what they do; the connection coroutine keeps reading the
// same stream. Reader and writer both run on the stream's strand, so the stream sees at most
// one read and one write at a time and no lock guards it; every wake-up and end of a socket
// runs there too.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "server/progress_watch.h"
#include "server/relay_stream.h"
#include "server/socket_queue.h"

namespace kelmo {

struct WriterControl;

// The owner's handle on a running writer and its connection's watch.
class WriterHandle {
 public:
  WriterHandle() = default;
  explicit WriterHandle(std::shared_ptr<WriterControl> control);
  // Ends the writer and the watch at once and drops what is still queued; a write in flight
  // goes on (or fails once the socket closes) and keeps its frame until its handler has run.
  // Call on the stream's strand.
  void stop() const;

  ProgressWatch& watch() const { return *watch_; }

 private:
  std::shared_ptr<WriterControl> control_;
  std::shared_ptr<ProgressWatch> watch_;
};

struct SplitSocket {
  SocketSender sender;
  std::shared_ptr<WebSocket> incoming;  // the caller reads from it; the writer shares it
  WriterHandle writer;
};

// Sets up the writer and the watch on the stream's executor (which must be a strand) and
// returns the three parts. Call from that strand. The writer sends the queue's frames in order
// until a close frame has gone out, a write fails, or the owner stops it; then it closes the
// queue, so later frames are dropped.
SplitSocket split_socket(std::shared_ptr<WebSocket> socket);

// What the fan-out (fanout.cpp) needs of a writer: the executor under its strand, where the
// fan-out's helpers run, or null when the strand sits on another kind of executor; and its
// start on the calling thread when the strand is free there, else on the strand.
const boost::asio::any_io_executor* writer_pool(const std::shared_ptr<WriterControl>& writer);
void start_writer_here(const std::shared_ptr<WriterControl>& writer);

}  // namespace kelmo
